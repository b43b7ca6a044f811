#include <gtest/gtest.h>

#include "mssql/CatalogSql.h"

namespace mssql {
namespace {

struct SqlCase {
  const char* label;
  std::string actual;
  const char* expected;
};

TEST(CatalogSql, TextsAreExact) {
  const SqlCase cases[] = {
      {"ListUserTables", ListUserTablesSql(),
       "SELECT TABLE_SCHEMA, TABLE_NAME, OBJECTPROPERTY(object_id(QUOTENAME(TABLE_SCHEMA) + '.' + "
       "QUOTENAME(TABLE_NAME)), N'IsUserTable') AS type\r\nFROM INFORMATION_SCHEMA.TABLES"},
      {"CountTable", CountTableRowsSql("[dbo].[Orders]"), "SELECT COUNT_BIG(*) FROM [dbo].[Orders]"},
      {"CountTableNameKeptAsGiven", CountTableRowsSql("[client ops].[Größe]]x]"),
       "SELECT COUNT_BIG(*) FROM [client ops].[Größe]]x]"},
      {"CountQuery", CountQueryRowsSql("SELECT * FROM dbo.T"),
       "SELECT COUNT_BIG(*) FROM (\r\nSELECT * FROM dbo.T\r\n) AS quor_count"},
      // The closing parenthesis stays on its own line after a trailing comment.
      {"CountQueryWithComment", CountQueryRowsSql("SELECT 1 AS x -- note"),
       "SELECT COUNT_BIG(*) FROM (\r\nSELECT 1 AS x -- note\r\n) AS quor_count"},
      {"CountQueryOfLines", CountQueryRowsSql("SELECT a\r\nFROM t"),
       "SELECT COUNT_BIG(*) FROM (\r\nSELECT a\r\nFROM t\r\n) AS quor_count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.actual, c.expected);
  }
}

}  // namespace
}  // namespace mssql
