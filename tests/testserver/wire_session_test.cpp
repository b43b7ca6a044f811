// Session features that other clients lean on, through the real FreeTDS ODBC driver: autocommit
// off (the driver sends transaction-manager requests and carries the transaction's descriptor
// in every request), commit and rollback, and SET FMTONLY as bcp sends it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"
#include "tests/testserver/wire_suite.h"

using testsupport::TestServerProcess;
using wiretest::Odbc;

namespace {

class WireSession : public wiretest::ConnectedWireSuite<WireSession> {
 public:
  static TestServerProcess::Options ServerStart() {
    TestServerProcess::Options o;
    o.scripts.push_back(std::string(WIRE_FIXTURES_DIR) + "/wire_types.sql");
    return o;
  }

 protected:
  std::string One(const std::string& sql) {
    if (!SQL_SUCCEEDED(db_.Exec(sql)))
      return "error: " + (db_.Diags().empty() ? std::string("?") : db_.Diags()[0].message);
    auto rows = db_.FetchAll();
    if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) return "no single value";
    return *rows[0][0];
  }
};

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

TEST_F(WireSession, PreparedStatementRunsAgainWithNewParameters) {
  // SQLPrepare + SQLExecute: the driver sends sp_prepexec first, then sp_execute with the
  // handle the server returned, then sp_unprepare when the statement is freed.
  SQLHSTMT st = SQL_NULL_HSTMT;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db_.Dbc(), &st)));
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLPrepare(st, (SQLCHAR*)"SELECT COUNT(*), MIN(n) FROM dbo.Numbers WHERE n > ?", SQL_NTS)));
  SQLINTEGER bound = 0;
  SQLLEN ind = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                             0, &bound, 0, &ind)));
  struct Case { int above; int count; int min; } cases[] = {{3, 2, 4}, {0, 5, 1}, {1, 4, 2}};
  for (const auto& c : cases) {
    bound = c.above;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(st))) << c.above;
    SQLINTEGER count = -1, min = -1;
    SQLLEN a = 0, b = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(st)));
    SQLGetData(st, 1, SQL_C_SLONG, &count, 0, &a);
    SQLGetData(st, 2, SQL_C_SLONG, &min, 0, &b);
    EXPECT_EQ(c.count, count) << c.above;
    EXPECT_EQ(c.min, min) << c.above;
    SQLCloseCursor(st);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  EXPECT_EQ("5", One("SELECT COUNT(*) FROM dbo.Numbers"));  // the connection goes on
}

TEST_F(WireSession, PreparedStatementDescribesItsColumnsBeforeRunning) {
  // Columns asked for before SQLExecute: the driver sends sp_prepare with RETURN_METADATA.
  SQLHSTMT st = SQL_NULL_HSTMT;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db_.Dbc(), &st)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(
      st, (SQLCHAR*)"SELECT n, CAST(n AS varchar(7)) AS t FROM dbo.Numbers WHERE n > ?", SQL_NTS)));
  SQLINTEGER bound = 4;
  SQLLEN ind = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                             0, &bound, 0, &ind)));
  SQLSMALLINT columns = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLNumResultCols(st, &columns)));
  EXPECT_EQ(2, columns);
  SQLCHAR name[32];
  SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLDescribeCol(st, 2, name, sizeof name, &nameLen, &type, &size, &digits,
                                           &nullable)));
  EXPECT_EQ(std::string("t"), reinterpret_cast<char*>(name));
  EXPECT_EQ(SQL_VARCHAR, type);
  EXPECT_EQ(7u, size);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(st)));
  SQLINTEGER n = 0;
  SQLLEN len = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(st)));
  SQLGetData(st, 1, SQL_C_SLONG, &n, 0, &len);
  EXPECT_EQ(5, n);
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(st));
  SQLFreeHandle(SQL_HANDLE_STMT, st);
}

TEST_F(WireSession, ParametersKeepTheirDeclaredTypes) {
  ASSERT_TRUE(SQL_SUCCEEDED(db_.ExecWithParams("SELECT ? AS v", {"abc"})))
      << db_.Diags().at(0).message;
  SQLCHAR name[64];
  SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLDescribeCol(db_.Stmt(), 1, name, sizeof name, &nameLen, &type, &size, &digits, &nullable)));
  EXPECT_EQ(SQL_VARCHAR, type);  // bound as SQL_VARCHAR with room for 4 bytes
  EXPECT_EQ(4u, size);
  auto rows = db_.FetchAll();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("abc", *rows[0][0]);
}

TEST_F(WireSession, TheVersionOfTheLoginIsTheVersionTheServerReports) {
  // The driver reads its version from the login acknowledgement ("16.00.1000").
  char dbms[64] = {};
  SQLSMALLINT len = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetInfo(db_.Dbc(), SQL_DBMS_VER, dbms, sizeof dbms, &len)));
  int major = 0, minor = 0, build = 0;
  ASSERT_EQ(3, std::sscanf(dbms, "%d.%d.%d", &major, &minor, &build)) << dbms;
  std::string product = One("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(30))");
  EXPECT_EQ(0u, product.rfind(std::to_string(major) + "." + std::to_string(minor) + "." +
                                  std::to_string(build) + ".", 0))
      << dbms << " vs " << product;
  EXPECT_EQ(std::to_string((major << 24) | (minor << 16) | build), One("SELECT @@MICROSOFTVERSION"));
}

}  // namespace
