// The catalog views through the real FreeTDS ODBC driver over the sample and keys fixtures:
// the column types a client sees (bit, sysname, sql_variant) and the rows of the queries a
// whole-database copy sends; a broken key as SQL Server reports it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"
#include "tests/testserver/wire_suite.h"

using testsupport::TestServerProcess;
using wiretest::Odbc;

namespace {

class WireCatalog : public wiretest::ConnectedWireSuite<WireCatalog> {
 public:
  static TestServerProcess::Options ServerStart() {
    TestServerProcess::Options o;
    o.scripts = {TestServerProcess::SampleScript(), TestServerProcess::FixturesDir() + "/keys.sql"};
    return o;
  }

};

TEST_F(WireCatalog, ColumnTypesAreThoseOfSqlServer) {
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec(
      "SELECT c.name, c.column_id, c.is_nullable, c.is_identity, c.max_length, c.system_type_id,"
      " ic.seed_value, CAST(ic.seed_value AS bigint) AS seed, o.type, dc.definition"
      " FROM sys.columns AS c JOIN sys.objects AS o ON o.object_id = c.object_id"
      " LEFT JOIN sys.identity_columns AS ic ON ic.object_id = c.object_id AND ic.column_id = c.column_id"
      " LEFT JOIN sys.default_constraints AS dc ON dc.object_id = c.default_object_id"
      " WHERE c.object_id = OBJECT_ID(N'[dbo].[Departments]') ORDER BY c.column_id")));
  // Types and sizes are taken from the driver's description of the result, before any row is read.
  auto cols = db_.Describe();
  // Must hold before the loop below, which indexes expect by the driver's column number and would
  // run past its ten entries if there were more columns.
  ASSERT_EQ(10u, cols.size());
  struct Expect { const char* name; int sqlType; };
  // In the order of the select list. seed_value appears as sql_variant, and the same value cast to
  // bigint appears as SQL_BIGINT.
  const Expect expect[] = {{"name", SQL_WVARCHAR}, {"column_id", SQL_INTEGER},
                           {"is_nullable", SQL_BIT}, {"is_identity", SQL_BIT},
                           {"max_length", SQL_SMALLINT}, {"system_type_id", SQL_TINYINT},
                           {"seed_value", -150 /* SQL_SS_VARIANT */}, {"seed", SQL_BIGINT},
                           {"type", SQL_CHAR}, {"definition", SQL_WVARCHAR}};  // nvarchar(max)
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(expect[i].name, cols[i].name);
    EXPECT_EQ(expect[i].sqlType, cols[i].sqlType) << cols[i].name;
  }
  // sysname is nvarchar(128), and the size counts characters, not bytes.
  EXPECT_EQ(128u, cols[0].size);
  // The type column is char(2), which is why a user table shows as "U " with a trailing blank in
  // the row below.
  EXPECT_EQ(2u, cols[8].size);
  auto rows = db_.FetchAll();
  ASSERT_EQ(6u, rows.size());
  // Reads in select-list order: DepartmentID is column 1, not nullable, an identity, 4 bytes long
  // and of type 56 (int). Its seed is 1 in both forms, its table is of type "U ", and it has no
  // default.
  EXPECT_EQ("DepartmentID|1|0|1|4|56|1|1|U |NULL", [&] {
    std::string l;
    for (size_t i = 0; i < rows[0].size(); ++i) l += (i ? "|" : "") + rows[0][i].value_or("NULL");
    return l;
  }());
  // Rows are sorted by column_id, so rows[3] is the fourth column; cell 9 is the default's
  // definition, with the brackets that SQL Server puts around it.
  EXPECT_EQ("((1000.50))", rows[3][9].value_or("NULL"));
  EXPECT_EQ("(getdate())", rows[5][9].value_or("NULL"));
}

TEST_F(WireCatalog, QueriesOfTheWholeDatabaseCopy) {
  EXPECT_EQ((std::vector<std::string>{"OrderID|0", "Line No|0", "Product|0", "Quantity|0", "Discount|0",
                                      "PackedBy|1"}),
            Lines("SELECT c.name, c.is_nullable FROM sys.columns AS c"
                  " WHERE c.object_id = OBJECT_ID(N'[crm].[Order Lines]') ORDER BY c.column_id;"));
  EXPECT_EQ((std::vector<std::string>{"IX_Staff_Department|0|1|DepartmentID|0",
                                      "IX_Staff_Department|0|2|StaffID|1"}),
            Lines("SELECT i.name, i.is_unique, ic.key_ordinal, COL_NAME(ic.object_id, ic.column_id),"
                  " ic.is_descending_key FROM sys.indexes AS i JOIN sys.index_columns AS ic ON"
                  " ic.object_id = i.object_id AND ic.index_id = i.index_id WHERE i.object_id ="
                  " OBJECT_ID(N'[dbo].[Staff]') AND i.is_primary_key = 0 AND i.is_unique_constraint = 0"
                  " AND i.type IN (1, 2) AND ic.is_included_column = 0 ORDER BY i.name, ic.key_ordinal;"));
  EXPECT_EQ((std::vector<std::string>{"FK_Orders_Staff|1|SalesRepID|dbo|Staff|StaffID|2|0"}),
            Lines("SELECT fk.name, fkc.constraint_column_id, COL_NAME(fkc.parent_object_id,"
                  " fkc.parent_column_id), OBJECT_SCHEMA_NAME(fkc.referenced_object_id),"
                  " OBJECT_NAME(fkc.referenced_object_id), COL_NAME(fkc.referenced_object_id,"
                  " fkc.referenced_column_id), fk.delete_referential_action, fk.update_referential_action"
                  " FROM sys.foreign_keys AS fk JOIN sys.foreign_key_columns AS fkc ON"
                  " fkc.constraint_object_id = fk.object_id WHERE fk.parent_object_id ="
                  " OBJECT_ID(N'[crm].[Orders]') ORDER BY fk.name, fkc.constraint_column_id;"));
  EXPECT_EQ((std::vector<std::string>{"Country|('CH')", "Title|(N'Clerk')"}),
            Lines("SELECT COL_NAME(dc.parent_object_id, dc.parent_column_id) AS c, dc.definition"
                  " FROM sys.default_constraints AS dc WHERE dc.parent_object_id ="
                  " OBJECT_ID(N'[dbo].[Staff]') ORDER BY c;"));
  auto tables = Lines("SELECT s.name, t.name FROM sys.tables AS t JOIN sys.schemas AS s ON"
                      " s.schema_id = t.schema_id WHERE t.is_ms_shipped = 0 ORDER BY s.name, t.name;");
  EXPECT_EQ(14u, tables.size());
  EXPECT_EQ("crm|Order Lines", tables.at(0));
  EXPECT_EQ("sales|Orders", tables.back());
}

TEST_F(WireCatalog, BrokenKeyIsRefusedWithSqlServersNumber) {
  SQLRETURN rc = db_.Exec("INSERT INTO dbo.Staff (StaffID, DepartmentID, Email) VALUES (6, 1, 'ADA@example.com')");
  ASSERT_FALSE(SQL_SUCCEEDED(rc));
  ASSERT_FALSE(db_.Diags().empty());
  EXPECT_EQ(2627, db_.Diags()[0].native);
  // SQL Server uses 2627 for primary keys as well as unique constraints, so the message has to
  // name the constraint to show which of the two was broken.
  EXPECT_NE(std::string::npos, db_.Diags()[0].message.find("UNIQUE KEY constraint 'UQ_Staff_Email'"))
      << db_.Diags()[0].message;
  EXPECT_EQ((std::vector<std::string>{"5"}), Lines("SELECT COUNT(*) FROM dbo.Staff"));
}

}  // namespace
