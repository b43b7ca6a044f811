// Session options and transactions as clients other than ours use them: SET FMTONLY (bcp asks
// for the shape of a result first), BEGIN/COMMIT/ROLLBACK, SET IMPLICIT_TRANSACTIONS,
// @@TRANCOUNT and the transaction changes the protocol reports.
#include <gtest/gtest.h>

#include "tests/testserver/engine_recording_sink.h"

using namespace enginetest;
using testserver::Engine;
using testserver::Session;
using testserver::SqlType;
using testserver::TransactionChange;

namespace {

class SessionDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = LoadedEngine({SampleScript()}); }
  static void TearDownTestSuite() { engine_.reset(); }
  SessionDb() : s(*engine_) {}

  int64_t TranCount() {
    RecordingSink r = Exec(s, "SELECT @@TRANCOUNT");
    EXPECT_TRUE(r.errors.empty());
    return r.results.at(0).rows.at(0).at(0).i;
  }

  static inline std::unique_ptr<Engine> engine_;
  Session s;
};

TEST_F(SessionDb, FmtOnlyGivesColumnsWithoutRowsAndRunsNothing) {
  struct Case { const char* sql; size_t columns; };
  const Case cases[] = {
      {"SELECT * FROM dbo.Numbers", 3},
      {"SELECT * FROM [QuorSample].[dbo].[Order Details]", 5},
      {"SELECT N, N * 2 AS twice FROM dbo.Numbers WHERE N > 10 ORDER BY N", 2},
      {"SELECT COUNT(*) FROM sales.Orders", 1},
      {"SELECT 1 AS one, N'x' AS x", 2},
  };
  for (const Case& c : cases) {
    // As bcp sends it: the statements run together, without separators.
    RecordingSink r = Exec(s, std::string("SET FMTONLY ON ") + c.sql + " SET FMTONLY OFF");
    ASSERT_TRUE(r.errors.empty()) << c.sql << ": " << r.errors[0].message;
    ASSERT_EQ(1u, r.results.size()) << c.sql;
    EXPECT_EQ(c.columns, r.results[0].columns.size()) << c.sql;
    EXPECT_TRUE(r.results[0].rows.empty()) << c.sql;
    EXPECT_TRUE(r.results[0].done) << c.sql;
    EXPECT_FALSE(r.results[0].hasCount) << c.sql;
    EXPECT_EQ(3, r.dones) << c.sql;
  }
  // The declared types are those of the real result.
  RecordingSink shape = Exec(s, "SET FMTONLY ON SELECT * FROM dbo.AllTypes SET FMTONLY OFF");
  RecordingSink real = Exec(s, "SELECT * FROM dbo.AllTypes");
  ASSERT_EQ(real.results.at(0).columns.size(), shape.results.at(0).columns.size());
  for (size_t i = 0; i < real.results[0].columns.size(); ++i) {
    EXPECT_EQ(real.results[0].columns[i].type, shape.results[0].columns[i].type);
    EXPECT_EQ(real.results[0].columns[i].length, shape.results[0].columns[i].length);
  }
  // Names that do not exist still fail, and OFF brings the rows back.
  RecordingSink missing = Exec(s, "SET FMTONLY ON SELECT * FROM dbo.Nope");
  ASSERT_EQ(1u, missing.errors.size());
  EXPECT_EQ(208, missing.errors[0].number);
  RecordingSink off = Exec(s, "SET FMTONLY OFF SELECT * FROM dbo.Numbers");
  EXPECT_EQ(1000u, off.results.at(0).rows.size());
}

TEST_F(SessionDb, FmtOnlyChangesNoData) {
  ASSERT_TRUE(Exec(s, "CREATE TABLE dbo.FmtProbe (Id int, Name nvarchar(10))").errors.empty());
  RecordingSink r = Exec(s,
      "SET FMTONLY ON; INSERT INTO dbo.FmtProbe VALUES (1, N'a'); DELETE FROM dbo.Numbers; "
      "CREATE TABLE dbo.FmtMade (x int); SELECT * FROM dbo.FmtProbe; SET FMTONLY OFF");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  EXPECT_EQ(0u, Exec(s, "SELECT * FROM dbo.FmtProbe").results.at(0).rows.size());
  EXPECT_EQ(1000u, Exec(s, "SELECT * FROM dbo.Numbers").results.at(0).rows.size());
  EXPECT_EQ(208, Exec(s, "SELECT * FROM dbo.FmtMade").errors.at(0).number);
  Exec(s, "DROP TABLE dbo.FmtProbe");
}

TEST_F(SessionDb, TransactionStatementsCountAndReportTheOutermostChange) {
  struct Step {
    const char* sql;
    int tranCountAfter;
    std::vector<TransactionChange> changes;
    int error;
  };
  using TC = TransactionChange;
  const Step steps[] = {
      {"BEGIN TRANSACTION", 1, {TC::Began}, 0},
      {"BEGIN TRAN inner_one", 2, {}, 0},
      {"COMMIT TRAN", 1, {}, 0},
      {"COMMIT", 0, {TC::Committed}, 0},
      {"COMMIT TRANSACTION", 0, {}, 3902},
      {"ROLLBACK", 0, {}, 3903},
      {"BEGIN TRAN; BEGIN TRAN; ROLLBACK TRANSACTION", 0, {TC::Began, TC::RolledBack}, 0},
      {"BEGIN TRAN BEGIN TRAN COMMIT WORK ROLLBACK WORK", 0, {TC::Began, TC::RolledBack}, 0},
      {"BEGIN TRAN t1 WITH MARK 'm'; COMMIT TRAN t1", 0, {TC::Began, TC::Committed}, 0},
  };
  for (const Step& step : steps) {
    RecordingSink r = Exec(s, step.sql);
    if (step.error) {
      ASSERT_EQ(1u, r.errors.size()) << step.sql;
      EXPECT_EQ(step.error, r.errors[0].number) << step.sql;
      EXPECT_EQ(16, r.errors[0].severity) << step.sql;
    } else {
      EXPECT_TRUE(r.errors.empty()) << step.sql << ": " << r.errors[0].message;
    }
    std::vector<TransactionChange> changes;
    for (const auto& t : r.transactions) changes.push_back(t.first);
    EXPECT_EQ(step.changes, changes) << step.sql;
    EXPECT_EQ(step.tranCountAfter, TranCount()) << step.sql;
    EXPECT_EQ(step.tranCountAfter, s.TransactionCount()) << step.sql;
  }
}

TEST_F(SessionDb, DescriptorsAreNewPerTransactionAndEndWithIt) {
  RecordingSink a = Exec(s, "BEGIN TRAN");
  ASSERT_EQ(1u, a.transactions.size());
  uint64_t first = a.transactions[0].second;
  EXPECT_NE(0u, first);
  EXPECT_EQ(first, s.TransactionDescriptor());
  RecordingSink b = Exec(s, "COMMIT");
  ASSERT_EQ(1u, b.transactions.size());
  EXPECT_EQ(first, b.transactions[0].second);  // the commit names what it ended
  EXPECT_EQ(0u, s.TransactionDescriptor());

  Session other(*engine_);
  RecordingSink c = Exec(other, "BEGIN TRAN");
  RecordingSink d = Exec(s, "BEGIN TRAN");
  ASSERT_EQ(1u, c.transactions.size());
  ASSERT_EQ(1u, d.transactions.size());
  EXPECT_NE(first, c.transactions[0].second);
  EXPECT_NE(c.transactions[0].second, d.transactions[0].second);
  Exec(other, "ROLLBACK");
  Exec(s, "ROLLBACK");
}

TEST_F(SessionDb, TransactionManagerRequestsMatchTheStatements) {
  RecordingSink begin;
  s.BeginTransaction(begin);
  EXPECT_TRUE(begin.errors.empty());
  ASSERT_EQ(1u, begin.transactions.size());
  EXPECT_EQ(1, begin.dones);
  EXPECT_EQ(1, s.TransactionCount());

  // A commit that starts the next transaction at once, as ODBC drivers do with autocommit off.
  RecordingSink commit;
  s.CommitTransaction(commit, true);
  ASSERT_EQ(2u, commit.transactions.size());
  EXPECT_EQ(TransactionChange::Committed, commit.transactions[0].first);
  EXPECT_EQ(TransactionChange::Began, commit.transactions[1].first);
  EXPECT_NE(commit.transactions[0].second, commit.transactions[1].second);
  EXPECT_EQ(1, s.TransactionCount());

  RecordingSink rollback;
  s.RollbackTransaction(rollback, false);
  ASSERT_EQ(1u, rollback.transactions.size());
  EXPECT_EQ(TransactionChange::RolledBack, rollback.transactions[0].first);
  EXPECT_EQ(0, s.TransactionCount());

  RecordingSink none;
  s.CommitTransaction(none, false);
  ASSERT_EQ(1u, none.errors.size());
  EXPECT_EQ(3902, none.errors[0].number);
  EXPECT_TRUE(none.transactions.empty());
}

TEST_F(SessionDb, ImplicitTransactionsBeginAtTheFirstStatementThatTouchesData) {
  ASSERT_TRUE(Exec(s, "SET IMPLICIT_TRANSACTIONS ON").errors.empty());
  EXPECT_EQ(0, TranCount());  // a SELECT without a table begins nothing
  RecordingSink r = Exec(s, "SELECT COUNT(*) FROM dbo.Numbers");
  ASSERT_EQ(1u, r.transactions.size());
  EXPECT_EQ(TransactionChange::Began, r.transactions[0].first);
  EXPECT_EQ(1, TranCount());
  EXPECT_TRUE(Exec(s, "SELECT * FROM dbo.Numbers").transactions.empty());
  EXPECT_EQ(TransactionChange::Committed, Exec(s, "COMMIT").transactions.at(0).first);
  EXPECT_EQ(0, TranCount());
  // BEGIN TRAN in implicit mode opens the implicit transaction and a nested one.
  Exec(s, "BEGIN TRAN");
  EXPECT_EQ(2, TranCount());
  Exec(s, "ROLLBACK; SET IMPLICIT_TRANSACTIONS OFF");
  EXPECT_EQ(0, TranCount());
  EXPECT_TRUE(Exec(s, "SELECT * FROM dbo.Numbers").transactions.empty());
  EXPECT_EQ(0, TranCount());
}

TEST_F(SessionDb, RollbackUndoesTheTransactionsChangesAndCommitKeepsThem) {
  ASSERT_TRUE(Exec(s, "CREATE TABLE dbo.TxRows (Id int IDENTITY(1,1) NOT NULL, Name nvarchar(10) NULL)")
                  .errors.empty());
  Exec(s, "INSERT INTO dbo.TxRows (Name) VALUES (N'a'), (N'b'), (N'c')");
  auto rows = [&](Session& on) {
    std::string all;
    RecordingSink r0 = Exec(on, "SELECT Id, Name FROM dbo.TxRows ORDER BY Id");
    for (const auto& r : r0.results.at(0).rows)
      all += std::to_string(r[0].i) + "=" + (r[1].isNull ? "NULL" : r[1].text) + " ";
    return all;
  };
  const std::string before = "1=a 2=b 3=c ";
  struct Case { const char* change; const char* during; };
  const Case cases[] = {
      {"INSERT INTO dbo.TxRows (Name) VALUES (N'd'), (N'e')", "1=a 2=b 3=c 4=d 5=e "},
      {"UPDATE dbo.TxRows SET Name = N'x' WHERE Id >= 2", "1=a 2=x 3=x "},
      {"DELETE FROM dbo.TxRows WHERE Id = 2", "1=a 3=c "},
      {"TRUNCATE TABLE dbo.TxRows", ""},
      {"UPDATE dbo.TxRows SET Name = NULL; DELETE FROM dbo.TxRows WHERE Id = 1; "
       "INSERT INTO dbo.TxRows (Name) VALUES (N'z')", "2=NULL 3=NULL 6=z "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Exec(s, "BEGIN TRAN").errors.empty());
    RecordingSink r = Exec(s, c.change);
    ASSERT_TRUE(r.errors.empty()) << c.change << ": " << r.errors[0].message;
    EXPECT_EQ(c.during, rows(s)) << c.change;
    Exec(s, "ROLLBACK");
    EXPECT_EQ(before, rows(s)) << c.change;
  }
  // Nested levels are one transaction: the inner COMMIT keeps nothing by itself.
  Exec(s, "BEGIN TRAN; BEGIN TRAN; DELETE FROM dbo.TxRows WHERE Id = 1; COMMIT; ROLLBACK");
  EXPECT_EQ(before, rows(s));
  // A table made in the transaction goes with it.
  Exec(s, "BEGIN TRAN; CREATE TABLE dbo.TxMade (x int); INSERT INTO dbo.TxMade VALUES (1); ROLLBACK");
  EXPECT_EQ(208, Exec(s, "SELECT * FROM dbo.TxMade").errors.at(0).number);

  Exec(s, "BEGIN TRAN; UPDATE dbo.TxRows SET Name = N'k' WHERE Id = 3; COMMIT");
  Exec(s, "BEGIN TRAN; ROLLBACK");
  EXPECT_EQ("1=a 2=b 3=k ", rows(s));

  // A session that ends with its transaction open has it rolled back.
  {
    Session leaving(*engine_);
    Exec(leaving, "SET IMPLICIT_TRANSACTIONS ON; DELETE FROM dbo.TxRows");
    EXPECT_EQ("", rows(leaving));
  }
  EXPECT_EQ("1=a 2=b 3=k ", rows(s));
  Exec(s, "DROP TABLE dbo.TxRows");
}

}  // namespace
