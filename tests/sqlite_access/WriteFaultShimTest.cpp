// The write-fault shim (tests/support/sqlite_write_faults.c) under the access library, over the
// system's real SQLite: the chosen statement fails with SQLite's own code and text and is not
// run, the others run for real, and the file stays sound.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "sqlite_access/QuorException.h"
#include "sqlite_access/QuorSQLiteDatabase.h"
#include "sqlite_access/QuorSQLiteQuery.h"

using quor_test::Direct;
using quor_test::StatementLog;
using quor_test::ThrownMessage;
using testsupport::TempDir;

namespace {

// The shim's controls and entry points, from the instance the access library loads (one per
// path). Holding the handle keeps that instance, and its counts, alive between objects.
class Shim {
 public:
  Shim() : handle_(dlopen(QUOR_WRITE_FAULT_SHIM, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    Look("quor_write_fault_set", Set);
    Look("quor_write_fault_set_from", SetFrom);
    Look("quor_write_fault_clear", Clear);
    Look("quor_write_fault_matches", Matches);
    Look("quor_write_fault_failures", Failures);
    Look("sqlite3_prepare_v2", Prepare);
    Look("sqlite3_step", Step);
    Look("sqlite3_reset", Reset);
    Look("sqlite3_finalize", Finalize);
    Look("sqlite3_errmsg", Errmsg);
    Look("sqlite3_errcode", Errcode);
    Clear();
  }
  ~Shim() {
    Clear();
    dlclose(handle_);
  }
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  void (*Set)(const char*, long, int) = nullptr;
  void (*SetFrom)(const char*, long, int) = nullptr;
  void (*Clear)() = nullptr;
  long (*Matches)() = nullptr;
  long (*Failures)() = nullptr;
  int (*Prepare)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
  int (*Step)(sqlite3_stmt*) = nullptr;
  int (*Reset)(sqlite3_stmt*) = nullptr;
  int (*Finalize)(sqlite3_stmt*) = nullptr;
  const char* (*Errmsg)(sqlite3*) = nullptr;
  int (*Errcode)(sqlite3*) = nullptr;

 private:
  template <typename Function>
  void Look(const char* name, Function& target) {
    target = reinterpret_cast<Function>(dlsym(handle_, name));
    if (target == nullptr) throw std::runtime_error(std::string("the shim lacks ") + name);
  }
  void* handle_;
};

class WriteFaultShim : public ::testing::Test {
 protected:
  WriteFaultShim() : path(dir.In("faults.db3")) {
    quor_test::WriteFile(path, "");
    db.Open(path.c_str());
  }

  // Runs `steps` in order until one throws; returns the position of that one (-1: none) and
  // its text.
  static std::pair<int, std::string> RunUntilFailure(const std::vector<std::function<void()>>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string message = ThrownMessage(steps[i]);
      if (message != "<no exception>") return {static_cast<int>(i), message};
    }
    return {-1, ""};
  }

  Shim shim;  // first: outlives the objects that load the shim
  TempDir dir;
  std::string path;
  QuorSQLiteDatabase db{QUOR_WRITE_FAULT_SHIM, 0, 0};
};

constexpr int kFull = SQLITE_FULL;
constexpr int kIoErr = SQLITE_IOERR;

TEST_F(WriteFaultShim, EachConfiguredStatementFailsAloneAndIsNotRun) {
  // The steps every case runs; the INSERT text starts with blanks and lower-case letters.
  enum Step { kBegin, kCreateTable, kInsert1, kInsert2, kInsert3, kCreateIndex, kCommit, kNone = -1 };
  const char* const kStepTexts[] = {"BEGIN DEFERRED TRANSACTION", "create table t (a integer, b text)",
                                    "insert",                     "insert",
                                    "insert",                     "CREATE INDEX t_a ON t (a)",
                                    "COMMIT TRANSACTION"};
  const struct {
    const char* label;
    const char* prefix;
    long nth;
    int code;
    int failing;          // the step that fails, kNone when all run
    const char* message;  // the QuorException text of that step
    long matches;         // executions of matching statements seen by then
  } cases[] = {
      {"only counting", "INSERT", 0, kFull, kNone, "", 3},
      {"a fault after the last match", "INSERT", 4, kFull, kNone, "", 3},
      {"the second INSERT", "INSERT", 2, kFull, kInsert2, "[QuorSQLiteQuery::ExecSQL] database or disk is full", 2},
      {"the third INSERT, as an I/O error", "insert", 3, kIoErr, kInsert3, "[QuorSQLiteQuery::ExecSQL] disk I/O error",
       3},
      {"BEGIN", "BEGIN", 1, kFull, kBegin, "[QuorSQLiteDatabase::BeginTransaction] database or disk is full", 1},
      {"CREATE TABLE", "CREATE TABLE", 1, kIoErr, kCreateTable, "[QuorSQLiteQuery::ExecSQL] disk I/O error", 1},
      {"CREATE INDEX as the second CREATE", "create", 2, kFull, kCreateIndex,
       "[QuorSQLiteDatabase::ExecPragma] database or disk is full", 2},
      {"COMMIT", "COMMIT", 1, kFull, kCommit, "[QuorSQLiteDatabase::CommitTransaction] database or disk is full", 1},
      {"the fourth statement of any kind", "", 4, kFull, kInsert2,
       "[QuorSQLiteQuery::ExecSQL] database or disk is full", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " / prefix \"" + c.prefix + "\"");
    ::unlink(path.c_str());
    quor_test::WriteFile(path, "");
    db.Open(path.c_str());
    StatementLog log(db.GetHandle());
    QuorSQLiteQuery create(QUOR_WRITE_FAULT_SHIM, &db);
    QuorSQLiteQuery insert(QUOR_WRITE_FAULT_SHIM, &db);
    insert.SetSQL("\r\n  insert into t values (:a, :b)");
    int row = 0;
    const auto insertRow = [&] {
      if (row++ == 0) insert.Prepare();  // once the table exists; prepared once, run three times
      insert.SetParamAsInteger("a", row);
      insert.SetParamAsString("b", ("row " + std::to_string(row)).c_str());
      insert.ExecSQL();
      insert.Reset();
    };
    shim.Set(c.prefix, c.nth, c.code);
    const auto [failing, message] = RunUntilFailure({
        [&] { db.BeginTransaction(0); },
        [&] {
          create.SetSQL("create table t (a integer, b text)");
          create.ExecSQL();
          create.Close();
        },
        insertRow,
        insertRow,
        insertRow,
        [&] { db.ExecPragma("CREATE INDEX t_a ON t (a)"); },
        [&] { db.CommitTransaction(); },
    });
    EXPECT_EQ(failing, c.failing) << message;
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(shim.Matches(), c.matches);
    EXPECT_EQ(shim.Failures(), c.failing == kNone ? 0 : 1);

    sqlite3* handle = static_cast<sqlite3*>(db.GetHandle());
    // Only the steps before the failing one reached SQLite.
    const int ran = c.failing == kNone ? kCommit + 1 : c.failing;
    ASSERT_EQ(log.Texts.size(), static_cast<size_t>(ran));
    for (int i = 0; i < ran; ++i)
      EXPECT_NE(log.Texts[static_cast<size_t>(i)].find(kStepTexts[i]), std::string::npos) << log.Texts[i];
    if (c.failing != kNone) {
      // Nothing was rolled back: the transaction is open unless BEGIN was what failed.
      EXPECT_EQ(sqlite3_get_autocommit(handle), c.failing == kBegin ? 1 : 0);
      const std::string reason = c.code == kFull ? "database or disk is full" : "disk I/O error";
      EXPECT_EQ(shim.Errmsg(handle), reason);
      EXPECT_EQ(shim.Errcode(handle), c.code);
      db.RefreshTablesName();
      EXPECT_EQ(shim.Errmsg(handle), std::string("not an error")) << "a call that succeeds ends the fault's text";
      db.ForceTransactionToStop();
    } else {
      EXPECT_EQ(sqlite3_get_autocommit(handle), 1);
    }
    create.Close();
    insert.Close();
    db.Close();
    log.Forget();

    Direct direct(path);
    EXPECT_EQ(direct.Value("PRAGMA integrity_check"), "ok");
    if (c.failing == kNone)
      EXPECT_EQ(direct.Column("SELECT a || ':' || b FROM t ORDER BY a"),
                (std::vector<std::string>{"1:row 1", "2:row 2", "3:row 3"}));
    else
      EXPECT_EQ(direct.Value("SELECT count(*) FROM sqlite_master"), "0") << "the rolled-back table is gone";
  }
}

TEST_F(WriteFaultShim, FromTheNthOnEveryMatchFailsAndOtherStatementsRun) {
  db.ExecPragma("CREATE TABLE t (a)");
  QuorSQLiteQuery insert(QUOR_WRITE_FAULT_SHIM, &db);
  insert.SetSQL("INSERT INTO t VALUES (:a)");
  insert.Prepare();
  std::vector<std::string> outcomes;
  shim.SetFrom("INSERT", 2, kFull);
  for (int a = 1; a <= 4; ++a) {
    outcomes.push_back(ThrownMessage([&] {
      insert.SetParamAsInteger("a", a);
      insert.ExecSQL();
    }));
    insert.Reset();
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"<no exception>", "[QuorSQLiteQuery::ExecSQL] database or disk is full",
                                                "[QuorSQLiteQuery::ExecSQL] database or disk is full",
                                                "[QuorSQLiteQuery::ExecSQL] database or disk is full"}));
  EXPECT_EQ(shim.Matches(), 4);
  EXPECT_EQ(shim.Failures(), 3);
  EXPECT_EQ(ThrownMessage([&] { db.ExecPragma("CREATE TABLE u (b)"); }), "<no exception>");

  shim.Clear();
  insert.SetParamAsInteger("a", 5);
  EXPECT_EQ(ThrownMessage([&] { insert.ExecSQL(); }), "<no exception>");
  insert.Close();
  db.Close();
  Direct direct(path);
  EXPECT_EQ(direct.Column("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "5"}));
}

TEST_F(WriteFaultShim, AnExecutionCountsOnceHoweverManyRowsItSteps) {
  db.ExecPragma("CREATE TABLE one (a)");
  db.ExecPragma("CREATE TABLE two (a)");
  shim.Set("select name from sqlite_master", 0, kFull);
  db.RefreshTablesName();
  ASSERT_EQ(db.GetTablesCount(), 2) << "three steps: two rows and the end";
  EXPECT_EQ(shim.Matches(), 1);
  db.RefreshTablesName();
  EXPECT_EQ(shim.Matches(), 2);
}

TEST_F(WriteFaultShim, EachStatementOfAnExecTextCountsAndTheOnesBeforeTheFaultRun) {
  shim.Set("insert", 2, kFull);
  EXPECT_EQ(ThrownMessage([&] {
              db.ExecPragma("CREATE TABLE t (a); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); "
                            "INSERT INTO t VALUES (3)");
            }),
            "[QuorSQLiteDatabase::ExecPragma] database or disk is full");
  EXPECT_EQ(shim.Matches(), 2);
  db.Close();
  Direct direct(path);
  EXPECT_EQ(direct.Column("SELECT a FROM t"), (std::vector<std::string>{"1"}));
}

TEST_F(WriteFaultShim, TheFailedStatementReportsItsCodeUntilResetAndThenRunsForReal) {
  db.ExecPragma("CREATE TABLE t (a)");
  sqlite3* handle = static_cast<sqlite3*>(db.GetHandle());
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(shim.Prepare(handle, "INSERT INTO t VALUES (7)", -1, &statement, nullptr), SQLITE_OK);
  shim.Set("INSERT", 1, kIoErr);
  EXPECT_EQ(shim.Step(statement), SQLITE_IOERR);
  EXPECT_EQ(shim.Errcode(handle), SQLITE_IOERR);
  EXPECT_EQ(shim.Reset(statement), SQLITE_IOERR) << "as SQLite's reset after a failed step";
  EXPECT_EQ(shim.Errmsg(handle), std::string("disk I/O error"));
  EXPECT_EQ(shim.Reset(statement), SQLITE_OK);
  EXPECT_EQ(shim.Step(statement), SQLITE_DONE) << "the second match is not the one to fail";
  EXPECT_EQ(shim.Errcode(handle), SQLITE_DONE) << "SQLite's own state again";
  EXPECT_EQ(shim.Finalize(statement), SQLITE_OK);

  ASSERT_EQ(shim.Prepare(handle, "INSERT INTO t VALUES (8)", -1, &statement, nullptr), SQLITE_OK);
  shim.Set("INSERT", 1, kFull);
  EXPECT_EQ(shim.Step(statement), SQLITE_FULL);
  EXPECT_EQ(shim.Finalize(statement), SQLITE_FULL) << "as SQLite's finalize after a failed step";
  EXPECT_EQ(shim.Errmsg(handle), std::string("database or disk is full"));
  db.Close();
  Direct direct(path);
  EXPECT_EQ(direct.Column("SELECT a FROM t"), (std::vector<std::string>{"7"}));
}

}  // namespace
