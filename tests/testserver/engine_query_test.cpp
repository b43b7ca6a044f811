// Statements a session answers over the sample database: the catalog query, SELECT * with
// declared types, counts, SET ROWCOUNT, expression types and SQL Server's errors.
#include <gtest/gtest.h>

#include "tests/testserver/engine_recording_sink.h"

using namespace enginetest;
using testserver::ColumnInfo;
using testserver::Engine;
using testserver::Session;
using testserver::SqlType;

namespace {

// One engine with the sample data serves all tests of the suite, and each test has its own
// Session, so a row limit set in one does not reach the next. Many tests rely on fixed totals such
// as 3500 orders or 9 catalog entries, so tests on this fixture must only read. The writing test
// at the end of the file uses an engine of its own.
class SampleDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = LoadedEngine({SampleScript()}); }
  static void TearDownTestSuite() { engine_.reset(); }
  SampleDb() : s(*engine_) {}
  static inline std::unique_ptr<Engine> engine_;
  Session s;
};

// Sends the query with its CRLF line ends and checks the column descriptions as well as the rows,
// since the alias, the nvarchar(128) names and the int flag are all part of the answer.
TEST_F(SampleDb, CatalogQueryAsTheToolSendsIt) {
  RecordingSink r = Exec(s,
      "SELECT TABLE_SCHEMA, TABLE_NAME, OBJECTPROPERTY(object_id(TABLE_NAME), N'IsUserTable') AS type\r\n"
      "FROM INFORMATION_SCHEMA.TABLES\r\n");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  ASSERT_EQ(1u, r.results.size());
  const auto& cols = r.results[0].columns;
  ASSERT_EQ(3u, cols.size());
  EXPECT_EQ("TABLE_SCHEMA", cols[0].name);
  EXPECT_EQ(SqlType::NVarChar, cols[0].type);
  EXPECT_EQ(128, cols[0].length);
  EXPECT_EQ("type", cols[2].name);
  EXPECT_EQ(SqlType::Int, cols[2].type);
  // operator[] adds an empty entry for a name that is not there, so a missing table fails its own
  // check below and also upsets the size of 9.
  std::map<std::string, std::string> type;  // schema.table -> type value
  for (const auto& row : r.results[0].rows)
    type[row[0].text + "." + row[1].text] = row[2].isNull ? "NULL" : std::to_string(row[2].i);
  EXPECT_EQ("1", type["dbo.Customers"]);
  EXPECT_EQ("1", type["dbo.Order Details"]);
  EXPECT_EQ("1", type["dbo.AllTypes"]);
  EXPECT_EQ("0", type["dbo.Customer Orders"]);  // a view
  // One-part names resolve in dbo only, as on SQL Server.
  EXPECT_EQ("NULL", type["sales.Orders"]);
  EXPECT_EQ("NULL", type["hr.Employees"]);
  // Rows with the same schema and name would merge in the map; comparing the reported count with 9
  // as well shows that there are none.
  EXPECT_EQ(9u, type.size());
  EXPECT_TRUE(r.results[0].done);
  EXPECT_EQ(9, r.results[0].count);
}

// The 8 base tables and 1 view add up to the 9 entries of the plain catalog query. The third case
// builds two-part names, so tables outside dbo, which came out as NULL there, now resolve.
// QUOTENAME is needed for names with a space, such as Order Details.
TEST_F(SampleDb, CatalogVariations) {
  struct Case { const char* sql; size_t rows; };
  const Case cases[] = {
      {"SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE'", 8},
      {"SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'VIEW'", 1},
      {"SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE "
       "OBJECTPROPERTY(object_id(QUOTENAME(TABLE_SCHEMA) + '.' + QUOTENAME(TABLE_NAME)), "
       "N'IsUserTable') = 1 ORDER BY TABLE_SCHEMA, TABLE_NAME", 8},
  };
  for (const Case& c : cases) {
    RecordingSink r = Exec(s, c.sql);
    ASSERT_TRUE(r.errors.empty()) << c.sql << ": " << r.errors[0].message;
    EXPECT_EQ(c.rows, r.results.at(0).rows.size()) << c.sql;
  }
  // ORDER BY 1 sorts by the first selected column, here the joined name. Descending order puts
  // sales.Orders first and dbo.AllTypes last.
  RecordingSink r = Exec(s,
      "SELECT TABLE_SCHEMA + '.' + TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE "
      "OBJECTPROPERTY(object_id(QUOTENAME(TABLE_SCHEMA) + '.' + QUOTENAME(TABLE_NAME)), "
      "N'IsUserTable') = 1 ORDER BY 1 DESC");
  ASSERT_TRUE(r.errors.empty());
  EXPECT_EQ("sales.Orders", r.results[0].rows.front()[0].text);
  EXPECT_EQ("dbo.AllTypes", r.results[0].rows.back()[0].text);

  // A name that cannot be resolved gives NULL, not an error. 'Orders' is such a name, because the
  // table lives in sales and a one-part name looks in dbo only.
  r = Exec(s, "SELECT object_id('sales.Orders'), object_id('[dbo].[Order Details]'), "
              "object_id('Orders'), object_id('QuorSample.dbo.Numbers'), object_id('nope')");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  const auto& row = r.results[0].rows[0];
  EXPECT_FALSE(row[0].isNull);
  EXPECT_FALSE(row[1].isNull);
  EXPECT_TRUE(row[2].isNull);
  EXPECT_FALSE(row[3].isNull);
  EXPECT_TRUE(row[4].isNull);
}

// Covers brackets, double quotes, a database prefix, an empty schema part (the two dots, which
// stand for the default schema) and different case. The row count and the third column's name show
// that each form reached the same table.
TEST_F(SampleDb, TableNameFormsResolveToTheSameTable) {
  for (const char* name : {"[dbo].[Order Details]", "\"Order Details\"", "dbo.\"Order Details\"",
                           "[Order Details]", "QuorSample.dbo.[Order Details]",
                           "QuorSample..[Order Details]", "[ORDER DETAILS]"}) {
    RecordingSink r = Exec(s, std::string("SELECT * FROM ") + name);
    ASSERT_TRUE(r.errors.empty()) << name << ": " << r.errors[0].message;
    EXPECT_EQ(10u, r.results.at(0).rows.size()) << name;
    EXPECT_EQ("Unit Price", r.results[0].columns.at(2).name);
  }
}

// The column description must come from the table's declaration and not from the values, which
// reach the sink as plain numbers and text. Values at the limits of each type follow in the second
// half.
TEST_F(SampleDb, SelectStarCarriesDeclaredTypes) {
  RecordingSink r = Exec(s, "SELECT * FROM dbo.AllTypes");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  const auto& c = r.results.at(0).columns;
  // 0 stands for a property that the type does not report, and a length of -1 for the (max) types
  // and for text, ntext, xml and image. Money types report a fixed precision and scale, and the
  // time types only the scale of their fractional seconds.
  struct Expect { const char* name; SqlType type; int length, precision, scale; };
  const Expect expected[] = {
      {"Id", SqlType::Int, 0, 0, 0},           {"ColBit", SqlType::Bit, 0, 0, 0},
      {"ColTinyInt", SqlType::TinyInt, 0, 0, 0}, {"ColSmallInt", SqlType::SmallInt, 0, 0, 0},
      {"ColInt", SqlType::Int, 0, 0, 0},       {"ColBigInt", SqlType::BigInt, 0, 0, 0},
      {"ColReal", SqlType::Real, 0, 0, 0},     {"ColFloat", SqlType::Float, 0, 0, 0},
      {"ColDecimal", SqlType::Decimal, 0, 38, 10}, {"ColNumeric", SqlType::Numeric, 0, 10, 2},
      {"ColDecimal9", SqlType::Decimal, 0, 9, 0}, {"ColMoney", SqlType::Money, 0, 19, 4},
      {"ColSmallMoney", SqlType::SmallMoney, 0, 10, 4}, {"ColDateTime", SqlType::DateTime, 0, 0, 0},
      {"ColSmallDateTime", SqlType::SmallDateTime, 0, 0, 0}, {"ColDate", SqlType::Date, 0, 0, 0},
      {"ColTime", SqlType::Time, 0, 0, 7},     {"ColDateTime2", SqlType::DateTime2, 0, 0, 7},
      {"ColDateTimeOffset", SqlType::DateTimeOffset, 0, 0, 7}, {"ColChar", SqlType::Char, 10, 0, 0},
      {"ColVarChar", SqlType::VarChar, 50, 0, 0}, {"ColVarCharMax", SqlType::VarChar, -1, 0, 0},
      {"ColText", SqlType::Text, -1, 0, 0},    {"ColNChar", SqlType::NChar, 10, 0, 0},
      {"ColNVarChar", SqlType::NVarChar, 50, 0, 0}, {"ColNVarCharMax", SqlType::NVarChar, -1, 0, 0},
      {"ColNText", SqlType::NText, -1, 0, 0},  {"ColXml", SqlType::Xml, -1, 0, 0},
      {"ColBinary", SqlType::Binary, 8, 0, 0}, {"ColVarBinary", SqlType::VarBinary, 16, 0, 0},
      {"ColVarBinaryMax", SqlType::VarBinary, -1, 0, 0}, {"ColImage", SqlType::Image, -1, 0, 0},
      {"ColGuid", SqlType::UniqueIdentifier, 16, 0, 0}, {"ColTimestamp", SqlType::Timestamp, 8, 0, 0},
      {"ColVariant", SqlType::SqlVariant, 0, 0, 0},
  };
  // Must be an ASSERT: the loop below indexes expected by the number of columns received.
  ASSERT_EQ(std::size(expected), c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(expected[i].name, c[i].name);
    EXPECT_EQ(expected[i].type, c[i].type) << c[i].name;
    EXPECT_EQ(expected[i].length, c[i].length) << c[i].name;
    EXPECT_EQ(expected[i].precision, c[i].precision) << c[i].name;
    EXPECT_EQ(expected[i].scale, c[i].scale) << c[i].name;
  }
  EXPECT_TRUE(c[0].identity);
  EXPECT_FALSE(c[0].nullable);

  const auto& rows = r.results[0].rows;
  ASSERT_EQ(5u, rows.size());
  // decimal(38,10) leaves 28 digits before the point. A double holds only about 15 to 17
  // significant digits, so such values travel as text.
  EXPECT_EQ("9999999999999999999999999999.9999999999", rows[1][8].text);
  EXPECT_EQ("-9999999999999999999999999999.9999999999", rows[2][8].text);
  // Money is a 64-bit integer counting ten-thousandths, so its maximum 9223372036854775807 reads
  // as 922337203685477.5807, and the minimum ends in 5808.
  EXPECT_EQ("922337203685477.5807", rows[1][11].text);
  EXPECT_EQ("-922337203685477.5808", rows[2][11].text);
  // datetime counts in steps of 1/300 second, so .997 is the last value before midnight.
  EXPECT_EQ("9999-12-31 23:59:59.997", rows[1][13].text);
  EXPECT_EQ("1753-01-01 00:00:00.000", rows[2][13].text);
  EXPECT_EQ("東京 😀 Ünïcödé", rows[1][24].text);
  // Column 20 is varchar: characters that its code page lacks are stored as question marks, while
  // ü and ß survive. The nvarchar column above keeps everything.
  EXPECT_EQ("Grüße ??", rows[1][20].text);
  // The length of 8 has to be given, because the value begins with zero bytes and would otherwise
  // end up as an empty string. The bytes are big-endian: 0x07D3 is 2003.
  EXPECT_EQ(std::string("\x00\x00\x00\x00\x00\x00\x07\xD3", 8), rows[2][33].text);
  // sql_variant keeps the type of what was stored.
  EXPECT_EQ(SqlType::Int, rows[0][34].variantType);
  EXPECT_EQ(42, rows[0][34].i);
  EXPECT_EQ(SqlType::NVarChar, rows[1][34].variantType);
  EXPECT_EQ(SqlType::Decimal, rows[2][34].variantType);
  // 12.345 has three decimals; the scale travels with the value, as the column itself declares
  // none.
  EXPECT_EQ(3, rows[2][34].variantScale);
  EXPECT_EQ("12.345", rows[2][34].text);
  EXPECT_EQ(SqlType::DateTime, rows[3][34].variantType);
  // The last row is null in every column but two: Id, skipped by starting at 1, and the timestamp,
  // which the server fills in on every insert.
  for (size_t i = 1; i < rows[4].size(); ++i) {
    if (c[i].type != SqlType::Timestamp) {
      EXPECT_TRUE(rows[4][i].isNull) << c[i].name;
    }
  }
}

// COUNT_BIG gives bigint and COUNT gives int, whether over a table or a subquery. Counting an
// empty table still returns one row, holding 0.
TEST_F(SampleDb, CountsOverTablesAndSubqueries) {
  RecordingSink r = Exec(s,
      "SELECT COUNT_BIG(*) FROM sales.Orders;"
      "SELECT COUNT(*) FROM (SELECT * FROM sales.Orders WHERE CustomerID = 'ALFKI') AS t;"
      "SELECT COUNT_BIG(*) AS n FROM (SELECT * FROM dbo.Empty) x");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  ASSERT_EQ(3u, r.results.size());
  EXPECT_EQ(SqlType::BigInt, r.results[0].columns[0].type);
  EXPECT_EQ(3500, r.results[0].rows[0][0].i);
  EXPECT_EQ(SqlType::Int, r.results[1].columns[0].type);
  EXPECT_EQ(700, r.results[1].rows[0][0].i);
  EXPECT_EQ("n", r.results[2].columns[0].name);
  EXPECT_EQ(0, r.results[2].rows[0][0].i);
}

// SET ROWCOUNT works from the next statement on, lasts beyond its batch and belongs to one
// session. Setting it to 0 removes the limit.
TEST_F(SampleDb, SetRowcountLimitsLaterResultsUntilLifted) {
  RecordingSink r = Exec(s, "SET ROWCOUNT 1\r\nSELECT * FROM dbo.Numbers");
  ASSERT_TRUE(r.errors.empty());
  ASSERT_EQ(1u, r.results.size());
  EXPECT_EQ(1u, r.results[0].rows.size());
  // The reported count is that of the rows sent, not of the 1000 in the table.
  EXPECT_EQ(1, r.results[0].count);
  EXPECT_EQ(2, r.dones);  // SET, then SELECT

  r = Exec(s, "SELECT N FROM dbo.Numbers");  // still limited on this session
  EXPECT_EQ(1u, r.results.at(0).rows.size());
  // A second session on the same engine shows that the limit is not kept in the engine.
  Session other(*engine_);
  r = Exec(other, "SELECT N FROM dbo.Numbers");  // other sessions are not
  EXPECT_EQ(1000u, r.results.at(0).rows.size());

  r = Exec(s, "SET ROWCOUNT 0");
  // A SET statement completes, and so counts as done, but produces no result set.
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(1, r.dones);
  r = Exec(s, "SELECT N FROM dbo.Numbers");
  EXPECT_EQ(1000u, r.results.at(0).rows.size());

  // The failing SELECT does not undo the SET before it, so the next batch still returns a single
  // row.
  r = Exec(s, "SET ROWCOUNT 1\nSELECT * FROM NoSuchTable");  // the limit stays set
  ASSERT_EQ(1u, r.errors.size());
  r = Exec(s, "SELECT N FROM dbo.Numbers");
  EXPECT_EQ(1u, r.results.at(0).rows.size());
  Exec(s, "SET ROWCOUNT 0");
}

// Each item pins the type given to a literal or expression. 1.5 is numeric(2,1). 3000000000 is
// above the int maximum of 2147483647 and becomes numeric(10,0), not bigint. The lengths of N'a'
// and N'bc' add up to 3. GROUP BY is there because plain columns stand beside COUNT(*).
TEST_F(SampleDb, ExpressionTypes) {
  RecordingSink r = Exec(s,
      "SELECT 1, N'abc', 'ab', 1.5, CAST(1 AS decimal(10,2)), COUNT(*), 3000000000, 1e3, $2.5,"
      " N'a' + N'bc', CAST(N'x' AS varchar(7)), [Order] * 2, Freight FROM sales.Orders WHERE OrderID = 2"
      " GROUP BY [Order], Freight");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  const auto& c = r.results.at(0).columns;
  struct Expect { SqlType type; int length, precision, scale; };
  const Expect expected[] = {
      {SqlType::Int, 0, 0, 0},       {SqlType::NVarChar, 3, 0, 0}, {SqlType::VarChar, 2, 0, 0},
      {SqlType::Numeric, 0, 2, 1},   {SqlType::Decimal, 0, 10, 2}, {SqlType::Int, 0, 0, 0},
      {SqlType::Numeric, 0, 10, 0},  {SqlType::Float, 0, 0, 0},    {SqlType::Money, 0, 19, 4},
      {SqlType::NVarChar, 3, 0, 0},  {SqlType::VarChar, 7, 0, 0},  {SqlType::Int, 0, 0, 0},
      {SqlType::Money, 0, 19, 4},
  };
  ASSERT_EQ(std::size(expected), c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(expected[i].type, c[i].type) << i;
    EXPECT_EQ(expected[i].length, c[i].length) << i;
    EXPECT_EQ(expected[i].precision, c[i].precision) << i;
    EXPECT_EQ(expected[i].scale, c[i].scale) << i;
  }
  // Values are written with the scale of their type: 1 as decimal(10,2) reads 1.00, and money has
  // four decimals, so $2.5 reads 2.5000.
  const auto& row = r.results[0].rows.at(0);
  EXPECT_EQ("1.5", row[3].text);
  EXPECT_EQ("1.00", row[4].text);
  EXPECT_EQ("3000000000", row[6].text);
  EXPECT_EQ("2.5000", row[8].text);
  EXPECT_EQ("abc", row[9].text);
  EXPECT_EQ(40, row[11].i);
  EXPECT_EQ("2.5000", row[12].text);
}

// In the LIKE pattern the underscore must match the é of México as one character, although it
// takes two bytes in UTF-8. Customers repeat every five orders and two of the five match, so going
// down from order 3500 the first hits are 3498, 3497 and then 3493.
TEST_F(SampleDb, QueriesWithJoinsFiltersAndOrder) {
  RecordingSink r = Exec(s,
      "SELECT TOP 3 c.CompanyName AS Name, o.OrderID, o.[Group] FROM dbo.Customers AS c "
      "INNER JOIN sales.Orders o ON o.CustomerID = c.CustomerID "
      "WHERE o.OrderDate >= '1/1/2000' AND c.City LIKE 'M_xico%' ORDER BY o.OrderID DESC");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  const auto& rows = r.results.at(0).rows;
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ("Name", r.results[0].columns[0].name);
  EXPECT_EQ(3498, rows[0][1].i);  // ANTON (3rd customer), México
  EXPECT_EQ(3497, rows[1][1].i);  // ANATR
  EXPECT_EQ(3493, rows[2][1].i);
  // Brackets make the reserved word usable as a column name, both in the select list and in the
  // filter.
  r = Exec(s, "select [select] from hr.Employees where [select] = 'SEL1'");  // case-insensitive
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  EXPECT_EQ(1u, r.results.at(0).rows.size());
}

// Each batch must give exactly one error, with number, severity, state and wording all compared.
// Syntax errors have severity 15, the others 16. Object names are repeated with the parts that the
// query gave but without brackets, so [dbo].[Order Detailz] becomes dbo.Order Detailz. When the
// text ends too early, as after WHERE, the message names the last word.
TEST_F(SampleDb, ErrorsAsSqlServerGivesThem) {
  struct Case { const char* sql; int number, severity, state; const char* message; };
  const Case cases[] = {
      {"SELECT * FROM dbo.Nope", 208, 16, 1, "Invalid object name 'dbo.Nope'."},
      {"SELECT * FROM [dbo].[Order Detailz]", 208, 16, 1, "Invalid object name 'dbo.Order Detailz'."},
      {"SELECT * FROM Orders", 208, 16, 1, "Invalid object name 'Orders'."},
      {"SELECT Nope FROM dbo.Numbers", 207, 16, 1, "Invalid column name 'Nope'."},
      {"SELECT N FROM dbo.Numbers WHERE [Unit Price] > 1", 207, 16, 1, "Invalid column name 'Unit Price'."},
      {"SELEC * FROM dbo.Numbers", 102, 15, 1, "Incorrect syntax near 'SELEC'."},
      {"SELECT * FROM dbo.Numbers WHERE", 102, 15, 1, "Incorrect syntax near 'WHERE'."},
      {"SELECT * FROM dbo.Numbers N WHERE N.N = = 1", 102, 15, 1, "Incorrect syntax near '='."},
      {"MERGE INTO x USING y", 102, 15, 1, "Incorrect syntax near 'MERGE'."},
      {"SELECT 'abc", 105, 15, 1, "Unclosed quotation mark after the character string 'abc'."},
      {"USE OtherDb", 911, 16, 1,
       "Database 'OtherDb' does not exist. Make sure that the name is entered correctly."},
  };
  for (const Case& c : cases) {
    RecordingSink r = Exec(s, c.sql);
    ASSERT_EQ(1u, r.errors.size()) << c.sql;
    EXPECT_EQ(c.number, r.errors[0].number) << c.sql;
    EXPECT_EQ(c.severity, r.errors[0].severity) << c.sql;
    EXPECT_EQ(c.state, r.errors[0].state) << c.sql;
    EXPECT_EQ(c.message, r.errors[0].message) << c.sql;
    // Names must be resolved before any columns are announced, or a client would see an empty
    // result ahead of the error.
    EXPECT_TRUE(r.results.empty()) << c.sql;
  }
}

// A batch is parsed as a whole before anything runs, so the bad second line also keeps SELECT 1
// from answering. A missing table is noticed only when its statement is reached: SELECT 1 has
// answered by then, and SELECT 2 no longer runs.
TEST_F(SampleDb, SyntaxErrorRunsNothingOfTheBatchButAMissingTableEndsItThere) {
  RecordingSink r = Exec(s, "SELECT 1\nSELECT FROM WHERE\nSELECT 2");
  EXPECT_TRUE(r.results.empty());
  ASSERT_EQ(1u, r.errors.size());
  EXPECT_EQ(102, r.errors[0].number);
  r = Exec(s, "SELECT 1\nSELECT * FROM Missing\nSELECT 2");
  ASSERT_EQ(1u, r.results.size());
  ASSERT_EQ(1u, r.errors.size());
  EXPECT_EQ(208, r.errors[0].number);
}

// When the sink refuses a row, the result stays unfinished, no completion is reported and the
// SELECT 1 behind it does not run. The refused batch must leave no trace in the session, which the
// last query checks.
TEST_F(SampleDb, RowReturningFalseEndsTheBatchAtOnce) {
  RecordingSink sink;
  sink.stopAfterRows = 2;
  s.ExecuteBatch("SELECT * FROM sales.Orders; SELECT 1", sink);
  ASSERT_EQ(1u, sink.results.size());
  EXPECT_EQ(2u, sink.results[0].rows.size());
  EXPECT_FALSE(sink.results[0].done);
  EXPECT_EQ(0, sink.dones);
  RecordingSink after = Exec(s, "SELECT COUNT(*) FROM sales.Orders");  // the session still works
  EXPECT_EQ(3500, after.results.at(0).rows.at(0)[0].i);
}

// The settings here are accepted without an error, and the last two SETs follow each other without
// a semicolon, so the parser has to find statement ends by itself.
TEST_F(SampleDb, DriverQueriesAndUse) {
  RecordingSink r = Exec(s, "SELECT @@VERSION, @@SPID, DB_NAME(), SERVERPROPERTY('ProductVersion');"
                            "USE [QuorSample]; SET TEXTSIZE 2147483647; SET ANSI_NULLS ON;"
                            "SET LOCK_TIMEOUT -1 SET QUOTED_IDENTIFIER ON");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  const auto& row = r.results.at(0).rows.at(0);
  EXPECT_NE(std::string::npos, row[0].text.find("Microsoft SQL Server"));
  EXPECT_EQ(s.Spid(), row[1].i);
  EXPECT_EQ("QuorSample", row[2].text);
  EXPECT_EQ(SqlType::NVarChar, row[3].variantType);
  // The only message comes from USE, which reports the database even though it was already the
  // current one.
  ASSERT_EQ(1u, r.infos.size());
  EXPECT_EQ("5701 Changed database context to 'QuorSample'.", r.infos[0]);
  // One SELECT, one USE and four SETs, each with its own completion.
  EXPECT_EQ(6, r.dones);
}

// Starts from an empty engine, so it can write without touching the shared sample data.
TEST(SessionWrites, CreateInsertUpdateDeleteDrop) {
  Engine engine;
  Session s(engine);
  // The first INSERT makes a (1) and b (2), both with the default 1.5. The second reads the table
  // as it was before the statement and adds a2 (3) and b2 (4) with 2.25; if it saw its own rows,
  // it would add more. N'B' matches b regardless of case and doubles its amount to 3.000. Deleting
  // Id 1 leaves 2, 3 and 4.
  RecordingSink r = Exec(s,
      "CREATE TABLE dbo.[My Table] (Id int IDENTITY(1,1) PRIMARY KEY, [Name] nvarchar(10) NOT NULL,"
      " Amount decimal(8,3) DEFAULT 1.5);"
      "INSERT INTO [My Table] (Name) VALUES (N'a'), (N'b');"
      "INSERT [My Table] (Name, Amount) SELECT Name + N'2', 2.25 FROM [My Table];"
      "UPDATE [My Table] SET Amount = Amount * 2 WHERE Name = N'B';"
      "DELETE FROM [My Table] WHERE Id = 1;"
      "SELECT * FROM [My Table] ORDER BY Id");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  const auto& rows = r.results.at(0).rows;
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(2, rows[0][0].i);
  EXPECT_EQ("3.000", rows[0][2].text);
  EXPECT_EQ("a2", rows[1][1].text);
  EXPECT_EQ("2.250", rows[1][2].text);
  EXPECT_EQ(4, rows[2][0].i);

  // These errors end only their own statement, unlike a missing table, which ends the batch. 515
  // is the null in a NOT NULL column, 544 an explicit value for the identity column, and 8152 text
  // of 11 characters for nvarchar(10). The final count is still 3, so none of them left a row
  // behind.
  r = Exec(s, "INSERT [My Table] (Name) VALUES (NULL); INSERT [My Table] (Id, Name) VALUES (9, N'x');"
              "INSERT [My Table] (Name) VALUES (N'toolongname'); SELECT COUNT(*) FROM [My Table]");
  ASSERT_EQ(3u, r.errors.size());
  EXPECT_EQ(515, r.errors[0].number);
  // The message gives the full database, schema and table name without brackets, although the
  // INSERT used the table name alone.
  EXPECT_EQ("Cannot insert the value NULL into column 'Name', table 'QuorSample.dbo.My Table'; "
            "column does not allow nulls. INSERT fails.", r.errors[0].message);
  EXPECT_EQ(544, r.errors[1].number);
  EXPECT_EQ(8152, r.errors[2].number);
  EXPECT_EQ(3, r.results.at(0).rows.at(0)[0].i);

  // The drop takes effect within the batch: the SELECT right behind it no longer finds the table.
  r = Exec(s, "DROP TABLE [My Table]; SELECT * FROM [My Table]");
  ASSERT_EQ(1u, r.errors.size());
  EXPECT_EQ(208, r.errors[0].number);
}

}  // namespace
