/*
 * Follows a query object through its life: building the text, compiling, running, resetting and
 * finalizing, with the exact message where a step fails. The text and the compiled statement are
 * separate things. Prepare compiles the current text, ExecSQL does so only when the query is not
 * prepared yet, and Reset readies the statement for another run. The tests read the table over the
 * same connection and count its open statements there, so a statement left behind is noticed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "sqlite_access/QuorException.h"
#include "sqlite_access/QuorSQLiteDatabase.h"
#include "sqlite_access/QuorSQLiteQuery.h"

using quor_test::Direct;
using testsupport::TempDir;
using quor_test::ThrownMessage;

namespace {

class QueryTest : public ::testing::Test {
 protected:
  QueryTest() : path(dir.In("q.db")) {
    quor_test::WriteFile(path, "");
    db.Open(path.c_str());
    // The UNIQUE column gives the tests an error that arises only while running: inserting the
    // same value twice compiles but fails in the step.
    db.ExecPragma("CREATE TABLE t(x UNIQUE)");
    query = std::make_unique<QuorSQLiteQuery>(QUOR_SYSTEM_SQLITE, &db);
  }
  // Drops the query while the database still exists. Member order would do the same, as query is
  // declared last.
  ~QueryTest() override { query.reset(); }

  // Direct finalizes its own statement before it returns, so reading rows does not disturb
  // LiveStatements.
  std::vector<std::string> Rows() { return Direct(db.GetHandle()).Column("SELECT x FROM t ORDER BY rowid"); }
  // Statements of the connection that are not finalized yet.
  int LiveStatements() {
    int count = 0;
    // Passing null asks SQLite for the first statement of the connection, and passing a statement
    // asks for the one after it.
    for (sqlite3_stmt* s = sqlite3_next_stmt(static_cast<sqlite3*>(db.GetHandle()), nullptr);
         s != nullptr; s = sqlite3_next_stmt(static_cast<sqlite3*>(db.GetHandle()), s))
      ++count;
    return count;
  }

  TempDir dir;
  std::string path;
  QuorSQLiteDatabase db{QUOR_SYSTEM_SQLITE, 0, 60000};
  std::unique_ptr<QuorSQLiteQuery> query;
};

// AddSQLLine ends each line with CR LF, AppendSQL adds the text as it is, and SetSQL replaces
// everything.
TEST_F(QueryTest, TextOperations) {
  query->AddSQLLine("INSERT INTO t");
  query->AddSQLLine("VALUES (1)");
  EXPECT_EQ(query->GetSQL(), "INSERT INTO t\r\nVALUES (1)\r\n");
  query->AppendSQL("; ");
  EXPECT_EQ(query->GetSQL(), "INSERT INTO t\r\nVALUES (1)\r\n; ");
  query->SetSQL("SELECT 1");
  EXPECT_EQ(query->GetSQL(), "SELECT 1");
  query->ClearSQL();
  EXPECT_EQ(query->GetSQL(), "");
}

TEST_F(QueryTest, PrepareExecuteResetRunsOneCompiledStatementRepeatedly) {
  query->SetSQL("INSERT INTO t VALUES (:v)");
  query->Prepare();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(query->SetParamAsInteger("v", i * 10));
    query->ExecSQL();
    query->Reset();
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"10", "20", "30"}));
  // Three runs and still one statement: the rounds reuse it and do not compile again.
  EXPECT_EQ(LiveStatements(), 1);
}

TEST_F(QueryTest, TextAddedAfterPrepareWaitsForTheNextPrepare) {
  query->SetSQL("INSERT INTO t VALUES (1)");
  query->Prepare();
  query->AppendSQL(" garbage");
  query->ExecSQL();  // still the compiled statement
  EXPECT_EQ(Rows(), std::vector<std::string>{"1"});
  // Close drops the statement but keeps the text, so the next ExecSQL compiles the text with the
  // addition and fails on it.
  query->Close();
  EXPECT_EQ(ThrownMessage([&] { query->ExecSQL(); }),
            "[QuorSQLiteQuery::Prepare] near \"garbage\": syntax error");
}

TEST_F(QueryTest, ExecSqlMessages) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      // Unprepared: ExecSQL prepares, so a syntax error carries the Prepare prefix.
      {"SELEC 1", "[QuorSQLiteQuery::Prepare] near \"SELEC\": syntax error"},
      {"INSERT INTO nowhere VALUES (1)", "[QuorSQLiteQuery::Prepare] no such table: nowhere"},
      // Only completion counts: a statement yielding a row fails.
      {"SELECT 1", "[QuorSQLiteQuery::ExecSQL] another row available"},
      {"INSERT INTO t VALUES (5)", "[QuorSQLiteQuery::ExecSQL] UNIQUE constraint failed: t.x"},
  };
  // Puts the value in place that the last case then collides with.
  db.ExecPragma("INSERT INTO t VALUES (5)");
  for (const Case& c : cases) {
    // Setting new text also drops the statement of the case before, so each case starts
    // unprepared.
    query->SetSQL(c.sql);
    EXPECT_EQ(ThrownMessage([&] { query->ExecSQL(); }), c.message) << c.sql;
  }
}

// SQLite compiles up to the end of the first statement; what follows the semicolon is ignored
// without an error.
TEST_F(QueryTest, OnlyTheFirstStatementOfATextRuns) {
  query->SetSQL("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  query->ExecSQL();
  EXPECT_EQ(Rows(), std::vector<std::string>{"1"});
}

// Blanks and comments compile without an error but yield a null statement. The query counts as
// prepared, so the failure comes from ExecSQL and not from Prepare.
TEST_F(QueryTest, EmptyTextPreparesWithoutStatement) {
  query->SetSQL("  -- nothing here\n");
  query->Prepare();
  EXPECT_EQ(query->FindParamIndex(""), 0);
  query->Reset();  // nothing to reset, no failure
  const std::string message = ThrownMessage([&] { query->ExecSQL(); });
  // Position 0 from rfind means that the message starts with this prefix. The rest is SQLite's own
  // wording and is left open.
  EXPECT_EQ(message.rfind("[QuorSQLiteQuery::ExecSQL] ", 0), 0u) << message;

  // Prepared without a statement, a failed Prepare leaves it prepared: ExecSQL then does not
  // prepare again and fails in the step instead.
  query->AppendSQL("SELEC 1");
  EXPECT_EQ(ThrownMessage([&] { query->Prepare(); }),
            "[QuorSQLiteQuery::Prepare] near \"SELEC\": syntax error");
  const std::string afterwards = ThrownMessage([&] { query->ExecSQL(); });
  EXPECT_EQ(afterwards.rfind("[QuorSQLiteQuery::ExecSQL] ", 0), 0u) << afterwards;
}

// A failed compile leaves the text alone, so appending the missing bracket is enough for the next
// Prepare to succeed.
TEST_F(QueryTest, FailedPrepareKeepsTheTextForARetry) {
  query->SetSQL("INSERT INTO t VALUES (:v");
  EXPECT_EQ(ThrownMessage([&] { query->Prepare(); }),
            "[QuorSQLiteQuery::Prepare] incomplete input");
  EXPECT_EQ(query->GetSQL(), "INSERT INTO t VALUES (:v");
  EXPECT_EQ(query->FindParamIndex("v"), 0);
  query->AppendSQL(")");
  query->Prepare();
  EXPECT_EQ(query->FindParamIndex("v"), 1);
}

TEST_F(QueryTest, FailedExecLeavesTheStatementUnreset) {
  db.ExecPragma("INSERT INTO t VALUES (5)");
  query->SetSQL("INSERT INTO t VALUES (:v)");
  query->Prepare();
  query->SetParamAsInteger("v", 5);
  EXPECT_EQ(ThrownMessage([&] { query->ExecSQL(); }),
            "[QuorSQLiteQuery::ExecSQL] UNIQUE constraint failed: t.x");
  // sqlite3_reset returns the error of the failed step once more. Reset must not report that as a
  // failure of its own, or the query could not be used again.
  query->Reset();
  ASSERT_TRUE(query->SetParamAsInteger("v", 6));
  query->ExecSQL();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5", "6"}));
}

// Each way must leave no open statement, except a second Prepare, which puts a new one in place of
// the old and so leaves exactly one.
TEST_F(QueryTest, EveryWayOutFinalizesTheStatement) {
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"Close", [&] { query->Close(); }},
      {"ClearSQL", [&] { query->ClearSQL(); }},
      {"SetSQL", [&] { query->SetSQL("SELECT 2"); }},
      {"Prepare again", [&] { query->Prepare(); }},
      {"destruction", [&] { query = std::make_unique<QuorSQLiteQuery>(QUOR_SYSTEM_SQLITE, &db); }},
  };
  for (const auto& [label, way] : ways) {
    query->SetSQL("INSERT INTO t VALUES (:v)");
    query->Prepare();
    ASSERT_EQ(LiveStatements(), 1) << label;
    way();
    // The label is a C string, so it is compared as a std::string; comparing the pointers would
    // not compare the text.
    EXPECT_EQ(LiveStatements(), label == std::string("Prepare again") ? 1 : 0) << label;
    if (label != std::string("Prepare again")) {
      EXPECT_EQ(query->FindParamIndex("v"), 0) << label;
    }
  }
  query->Close();  // twice, harmless
  query->Close();
}

// Reset must not compile the text as a side effect, and the query must still run normally
// afterwards.
TEST_F(QueryTest, ResetOnUnpreparedQueryDoesNothing) {
  query->SetSQL("INSERT INTO t VALUES (1)");
  query->Reset();
  EXPECT_EQ(LiveStatements(), 0);
  query->ExecSQL();
  EXPECT_EQ(Rows(), std::vector<std::string>{"1"});
}

TEST_F(QueryTest, PrepareOnAClosedDatabaseIsRefused) {
  db.Close();
  query->SetSQL("SELECT 1");
  EXPECT_EQ(ThrownMessage([&] { query->Prepare(); }),
            "[QuorSQLiteQuery::Prepare] Can't prepare a statement on a closed connection!");
}

}  // namespace
