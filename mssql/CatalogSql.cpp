#include "mssql/CatalogSql.h"

namespace mssql {

std::string ListUserTablesSql() {
  return "SELECT TABLE_SCHEMA, TABLE_NAME, OBJECTPROPERTY(object_id(QUOTENAME(TABLE_SCHEMA) + '.' + "
         "QUOTENAME(TABLE_NAME)), N'IsUserTable') AS type\r\n"
         "FROM INFORMATION_SCHEMA.TABLES";
}

std::string CountTableRowsSql(const std::string& quotedTable) { return "SELECT COUNT_BIG(*) FROM " + quotedTable; }

std::string CountQueryRowsSql(const std::string& query) {
  return "SELECT COUNT_BIG(*) FROM (\r\n" + query + "\r\n) AS quor_count";
}

}  // namespace mssql
