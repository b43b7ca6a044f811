// Requests after login: errors with SQL Server's numbers, SET ROWCOUNT, several statements in
// one batch, parameters (sent by the driver as sp_executesql), the catalog query of the tool,
// long generated results, a connection cut mid-result, and cancelling a running result.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"
#include "tests/testserver/wire_suite.h"

using testsupport::TestServerProcess;
using wiretest::Odbc;

namespace {

// Runs SQL through the ODBC driver against a server started with the fixture script and two
// generated tables, and judges the answers by row counts, cell texts and native error numbers. The
// WireBatch tests work on the connection db_, mostly through Run and CountRows, and several of
// them finish with a plain query on dbo.Numbers to show that the connection still answers.
// WireFailure starts a server of its own from the same options plus a row limit, because the cut
// is a setting of the whole process.
TestServerProcess::Options WireOptions() {
  TestServerProcess::Options o;
  o.scripts.push_back(std::string(WIRE_FIXTURES_DIR) + "/wire_types.sql");
  o.generated.push_back("Gen:30000");
  o.generated.push_back("Huge:50000000");
  return o;
}

class WireBatch : public wiretest::ConnectedWireSuite<WireBatch> {
 public:
  static TestServerProcess::Options ServerStart() {
    return WireOptions();
  }

 protected:
  // A statement without a result set: the driver answers SQL_NO_DATA or success.
  bool Run(const std::string& sql) {
    // SQL_SUCCEEDED covers only SQL_SUCCESS and SQL_SUCCESS_WITH_INFO, so SQL_NO_DATA has to be
    // accepted separately.
    SQLRETURN rc = db_.Exec(sql);
    return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
  }
  // Gives -1 when the statement fails, so that a refused query cannot pass for an empty result.
  // The rows are collected before they are counted, so keep this to small results.
  int CountRows(const std::string& sql) {
    if (!SQL_SUCCEEDED(db_.Exec(sql))) return -1;
    return int(db_.FetchAll().size());
  }
};

TEST_F(WireBatch, ErrorsCarrySqlServerNumbersAndTheConnectionGoesOn) {
  struct Case {
    const char* sql;
    int native;
  } cases[] = {
      {"SELECT * FROM dbo.NoSuchTable", 208},
      {"SELEC 1", 102},
      {"SELECT no_such_column FROM dbo.Numbers", 207},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db_.Exec(c.sql), SQL_ERROR);
    // Checked before CountRows sends the next statement, since ODBC drops a handle's diagnostics
    // on the next call. The empty test keeps the failure message from indexing an empty list.
    EXPECT_TRUE(db_.HasNative(c.native))
        << (db_.Diags().empty() ? "no diagnostics" : db_.Diags()[0].message);
    EXPECT_EQ(CountRows("SELECT n FROM dbo.Numbers"), 5);
  }
}

TEST_F(WireBatch, RowcountLimitIsHonouredAndLifted) {
  ASSERT_TRUE(Run("SET ROWCOUNT 1"));
  EXPECT_EQ(CountRows("SELECT n FROM dbo.Numbers"), 1);

  // The limit belongs to this connection only.
  Odbc other;
  Odbc::Login l;
  // Only the port is set; the other login fields keep the defaults of Odbc::Login.
  l.port = server_->Port();
  ASSERT_TRUE(SQL_SUCCEEDED(other.Connect(l)));
  ASSERT_TRUE(SQL_SUCCEEDED(other.Exec("SELECT n FROM dbo.Numbers")));
  EXPECT_EQ(other.FetchAll().size(), 5u);

  // Zero means no limit, so the count goes from 1 back to all five rows.
  ASSERT_TRUE(Run("SET ROWCOUNT 0"));
  EXPECT_EQ(CountRows("SELECT n FROM dbo.Numbers"), 5);
  // Set and used in one batch, the way the column probe sends it.
  EXPECT_EQ(CountRows("SET ROWCOUNT 2 SELECT n FROM dbo.Numbers"), 2);
  // The limit of 2 outlives its batch, so this batch has to lift it before its own SELECT. A
  // newline separates the statements here, a space above.
  EXPECT_EQ(CountRows("SET ROWCOUNT 0\nSELECT n FROM dbo.Numbers"), 5);
}

TEST_F(WireBatch, SeveralStatementsGiveSeveralResults) {
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("SELECT 1 AS a; SELECT n FROM dbo.Numbers WHERE n > 3")));
  auto first = db_.FetchAll();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], std::string("1"));
  // The first result is read before moving on, because MoreResults discards whatever is left of
  // the current one.
  ASSERT_EQ(db_.MoreResults(), SQL_SUCCESS);
  auto second = db_.FetchAll();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1][0], std::string("5"));
  // SQL_NO_DATA shows that the batch gave exactly two results, with no empty one trailing.
  EXPECT_EQ(db_.MoreResults(), SQL_NO_DATA);
}

TEST_F(WireBatch, BoundParametersArriveAsLiteralsNotAsSql) {
  ASSERT_TRUE(SQL_SUCCEEDED(
      db_.ExecWithParams("SELECT n FROM dbo.Numbers WHERE n > ? ORDER BY n", {"3"})))
      << db_.Diags().at(0).message;
  auto rows = db_.FetchAll();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], std::string("4"));

  // Pasted in unescaped, the quote would close the literal and the DROP would run as a second
  // statement. The text must come back unchanged and dbo.Numbers must still have its five rows.
  const std::string hostile = "x' ; DROP TABLE dbo.Numbers; --";
  ASSERT_TRUE(SQL_SUCCEEDED(db_.ExecWithParams("SELECT ? AS v", {hostile})))
      << db_.Diags().at(0).message;
  rows = db_.FetchAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], hostile);
  EXPECT_EQ(CountRows("SELECT n FROM dbo.Numbers"), 5);
}

TEST_F(WireBatch, CatalogQueryOfTheToolListsTablesOfEverySchema) {
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec(
      "SELECT TABLE_SCHEMA, TABLE_NAME, OBJECTPROPERTY(object_id(QUOTENAME(TABLE_SCHEMA) + '.' + "
      "QUOTENAME(TABLE_NAME)), N'IsUserTable') AS type\nFROM INFORMATION_SCHEMA.TABLES")))
      << db_.Diags().at(0).message;
  std::vector<std::string> names;
  for (const auto& row : db_.FetchAll()) {
    ASSERT_EQ(row.size(), 3u);
    // OBJECTPROPERTY gives 1 for a user table, and other rows are skipped. Schema and name are
    // dereferenced without a check, so neither may be NULL in such a row.
    if (row[2] == std::string("1")) names.push_back(*row[0] + "." + *row[1]);
  }
  auto has = [&](const std::string& n) {
    for (const auto& x : names)
      if (x == n) return true;
    return false;
  };
  EXPECT_TRUE(has("dbo.WireTypes"));
  EXPECT_TRUE(has("dbo.Numbers"));
  // A name with a space in a schema other than dbo: object_id resolves it only because the query
  // passes both parts through QUOTENAME.
  EXPECT_TRUE(has("sales.Order Details"));
}

TEST_F(WireBatch, LongGeneratedResultStreamsWhole) {
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("SELECT Id, Code, Payload FROM dbo.Gen")));
  long long n = 0;
  while (db_.Fetch() == SQL_SUCCESS) {
    ++n;
    auto id = db_.Get(1);
    auto code = db_.Get(2);
    auto payload = db_.Get(3);
    // Ids run from 1 without gaps, so comparing with the running count catches a lost, repeated or
    // misplaced row at once.
    ASSERT_EQ(id, std::to_string(n));
    char expected[32];
    std::snprintf(expected, sizeof expected, "CODE-%08lld", n);
    ASSERT_EQ(code, std::string(expected));
    // Payload is NULL in rows 7, 14, 21 and so on, and has a value in the others.
    ASSERT_EQ(payload.has_value(), n % 7 != 0) << n;
  }
  // The loop stops on an error just as it does at the end, so only this count tells a whole result
  // from a broken one.
  EXPECT_EQ(n, 30000);
}

TEST_F(WireBatch, CancelStopsAStreamingResult) {
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("SELECT * FROM dbo.Huge")));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(db_.Fetch(), SQL_SUCCESS);
  // Reading the 50 million rows to the end would take minutes; the attention makes the
  // server stop and acknowledge at once.
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Cancel()));
  // Gives 5 only if no leftover rows of dbo.Huge are taken for the answer to this query.
  EXPECT_EQ(CountRows("SELECT n FROM dbo.Numbers"), 5);
  // and again, on the same connection
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("SELECT * FROM dbo.Huge")));
  ASSERT_EQ(db_.Fetch(), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Cancel()));
  EXPECT_EQ(CountRows("SELECT n FROM dbo.Numbers WHERE n < 3"), 2);
}

TEST(WireFailure, ConnectionCutAfterRowsIsAnErrorNotAnEnd) {
  TestServerProcess::Options o = WireOptions();
  o.failAfterRows = 3;
  TestServerProcess server(o);
  Odbc db;
  Odbc::Login l;
  l.port = server.Port();
  ASSERT_TRUE(SQL_SUCCEEDED(db.Connect(l)));

  // Results up to the limit arrive whole.
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT n FROM dbo.Numbers WHERE n <= 3")));
  EXPECT_EQ(db.FetchAll().size(), 3u);

  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT n FROM dbo.Numbers ORDER BY n")));
  // The rows sent before the cut must still be delivered. The fourth fetch must then give
  // SQL_ERROR, as SQL_NO_DATA would make the cut result look complete.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(db.Fetch(), SQL_SUCCESS);
  EXPECT_EQ(db.Fetch(), SQL_ERROR);
  EXPECT_FALSE(db.Diags().empty());

  // The server itself goes on serving new connections.
  Odbc again;
  // A second handle is used because the connection of db has been cut; its one-row query stays
  // under the limit of three.
  ASSERT_TRUE(SQL_SUCCEEDED(again.Connect(l)));
  ASSERT_TRUE(SQL_SUCCEEDED(again.Exec("SELECT 1")));
}

}  // namespace
