// Session features that other clients lean on, through the real FreeTDS ODBC driver: autocommit
// off (the driver sends transaction-manager requests and carries the transaction's descriptor
// in every request), commit and rollback, and SET FMTONLY as bcp sends it.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"

using testsupport::TestServerProcess;
using wiretest::Odbc;

namespace {

class WireSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestServerProcess::Options o;
    o.scripts.push_back(std::string(WIRE_FIXTURES_DIR) + "/wire_types.sql");
    server_ = new TestServerProcess(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    Odbc::Login l;
    l.port = server_->Port();
    ASSERT_TRUE(SQL_SUCCEEDED(db_.Connect(l)));
  }
  std::string One(const std::string& sql) {
    if (!SQL_SUCCEEDED(db_.Exec(sql)))
      return "error: " + (db_.Diags().empty() ? std::string("?") : db_.Diags()[0].message);
    auto rows = db_.FetchAll();
    if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) return "no single value";
    return *rows[0][0];
  }
  static TestServerProcess* server_;
  Odbc db_;
};
TestServerProcess* WireSession::server_ = nullptr;

TEST_F(WireSession, AutocommitOffCommitAndRollbackKeepTheConnection) {
  EXPECT_EQ("0", One("SELECT @@TRANCOUNT"));
  ASSERT_TRUE(SQL_SUCCEEDED(db_.SetAutocommit(false))) << db_.Diags().at(0).message;
  EXPECT_EQ("1", One("SELECT @@TRANCOUNT"));
  EXPECT_EQ("5", One("SELECT COUNT(*) FROM dbo.Numbers"));
  ASSERT_TRUE(SQL_SUCCEEDED(db_.EndTran(true))) << db_.Diags().at(0).message;
  EXPECT_EQ("1", One("SELECT @@TRANCOUNT"));  // the driver begins the next one at once
  ASSERT_TRUE(SQL_SUCCEEDED(db_.EndTran(false))) << db_.Diags().at(0).message;
  EXPECT_EQ("1", One("SELECT @@TRANCOUNT"));
  ASSERT_TRUE(SQL_SUCCEEDED(db_.SetAutocommit(true))) << db_.Diags().at(0).message;
  EXPECT_EQ("0", One("SELECT @@TRANCOUNT"));
}

TEST_F(WireSession, TransactionStatementsInBatches) {
  EXPECT_EQ("2", One("BEGIN TRAN; BEGIN TRAN; SELECT @@TRANCOUNT"));
  EXPECT_EQ("0", One("ROLLBACK; SELECT @@TRANCOUNT"));
  EXPECT_EQ(SQL_ERROR, db_.Exec("COMMIT"));
  EXPECT_TRUE(db_.HasNative(3902));
  EXPECT_EQ("5", One("SET IMPLICIT_TRANSACTIONS ON; SELECT COUNT(*) FROM dbo.Numbers"));
  EXPECT_EQ("1", One("SELECT @@TRANCOUNT"));
  EXPECT_EQ("0", One("COMMIT; SET IMPLICIT_TRANSACTIONS OFF; SELECT @@TRANCOUNT"));
}

TEST_F(WireSession, FmtOnlyAnswersColumnsWithoutRows) {
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("SET FMTONLY ON SELECT * FROM dbo.Numbers SET FMTONLY OFF")));
  SQLSMALLINT columns = 0;
  SQLNumResultCols(db_.Stmt(), &columns);
  EXPECT_EQ(columns, 1);
  EXPECT_EQ(db_.FetchAll().size(), 0u);
  EXPECT_EQ("5", One("SELECT COUNT(*) FROM dbo.Numbers"));
}

}  // namespace
