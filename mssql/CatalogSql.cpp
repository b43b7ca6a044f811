#include "mssql/CatalogSql.h"

#include "mssql/TableName.h"

namespace mssql {

std::string ListUserTablesSql() {
  return "SELECT TABLE_SCHEMA, TABLE_NAME, OBJECTPROPERTY(object_id(QUOTENAME(TABLE_SCHEMA) + '.' + "
         "QUOTENAME(TABLE_NAME)), N'IsUserTable') AS type\r\n"
         "FROM INFORMATION_SCHEMA.TABLES";
}

std::string ListViewsSql() {
  return "SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'VIEW'";
}

std::string CountTableRowsSql(const std::string& quotedTable) { return "SELECT COUNT_BIG(*) FROM " + quotedTable; }

std::string CountQueryRowsSql(const std::string& query) {
  return "SELECT COUNT_BIG(*) FROM (\r\n" + query + "\r\n) AS quor_count";
}

namespace {

std::string ObjectId(const std::string& schema, const std::string& table) {
  return "OBJECT_ID(" + ObjectNameLiteral(schema, table) + ")";
}

}  // namespace

std::string ObjectNameLiteral(const std::string& schema, const std::string& table) {
  const std::string name = QuotedTableName({schema, table});
  std::string literal = "N'";
  for (char c : name) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  return literal + "'";
}

std::string TableSchemaSql(const std::string& table) {
  return "SELECT OBJECT_SCHEMA_NAME(OBJECT_ID(" + ObjectNameLiteral(std::string(), table) + "));";
}

std::string TableColumnsSql(const std::string& schema, const std::string& table) {
  return "SELECT c.name, c.is_nullable, c.system_type_id, c.collation_name, c.is_computed FROM sys.columns AS c "
         "WHERE c.object_id = " +
         ObjectId(schema, table) + " ORDER BY c.column_id;";
}

std::string KeyConstraintsSql(const std::string& schema, const std::string& table) {
  return "SELECT kc.name, kc.type, ic.key_ordinal, COL_NAME(ic.object_id, ic.column_id) AS column_name, "
         "ic.is_descending_key FROM sys.key_constraints AS kc JOIN sys.index_columns AS ic ON ic.object_id = "
         "kc.parent_object_id AND ic.index_id = kc.unique_index_id WHERE kc.parent_object_id = " +
         ObjectId(schema, table) + " ORDER BY kc.name, ic.key_ordinal;";
}

std::string IndexesSql(const std::string& schema, const std::string& table) {
  return "SELECT i.name, i.is_unique, ic.key_ordinal, COL_NAME(ic.object_id, ic.column_id), ic.is_descending_key, "
         "ic.is_included_column, i.is_disabled, i.has_filter, i.filter_definition "
         "FROM sys.indexes AS i JOIN sys.index_columns AS ic ON ic.object_id = i.object_id AND ic.index_id = "
         "i.index_id WHERE i.object_id = " +
         ObjectId(schema, table) +
         " AND i.is_primary_key = 0 AND i.is_unique_constraint = 0 AND i.type IN (1, 2) "
         "ORDER BY i.name, ic.is_included_column, ic.key_ordinal, ic.index_column_id;";
}

std::string ForeignKeysSql(const std::string& schema, const std::string& table) {
  return "SELECT fk.name, fkc.constraint_column_id, COL_NAME(fkc.parent_object_id, fkc.parent_column_id), "
         "OBJECT_SCHEMA_NAME(fkc.referenced_object_id), OBJECT_NAME(fkc.referenced_object_id), "
         "COL_NAME(fkc.referenced_object_id, fkc.referenced_column_id), fk.delete_referential_action, "
         "fk.update_referential_action, fk.is_disabled, fk.is_not_trusted FROM sys.foreign_keys AS fk JOIN "
         "sys.foreign_key_columns AS fkc ON "
         "fkc.constraint_object_id = fk.object_id WHERE fk.parent_object_id = " +
         ObjectId(schema, table) + " ORDER BY fk.name, fkc.constraint_column_id;";
}

std::string ForeignKeyBreachesSql(const std::string& schema, const std::string& table,
                                  const std::vector<std::string>& columns, const std::string& referencedSchema,
                                  const std::string& referencedTable, const std::vector<std::string>& referencedColumns) {
  std::string set, match;
  for (size_t i = 0; i < columns.size() && i < referencedColumns.size(); ++i) {
    set += (i ? " AND " : "") + std::string("c.") + BracketedName(columns[i]) + " IS NOT NULL";
    match += (i ? " AND " : "") + std::string("p.") + BracketedName(referencedColumns[i]) + " = c." +
             BracketedName(columns[i]);
  }
  return "SELECT COUNT_BIG(*) FROM " + QuotedTableName({schema, table}) + " AS c WHERE " + set +
         " AND NOT EXISTS (SELECT 1 FROM " + QuotedTableName({referencedSchema, referencedTable}) + " AS p WHERE " +
         match + ");";
}

std::string CheckBreachesSql(const std::string& schema, const std::string& table, const std::string& definition) {
  return "SELECT COUNT_BIG(*) FROM " + QuotedTableName({schema, table}) + " WHERE NOT (" + definition + ");";
}

std::string CheckConstraintsSql(const std::string& schema, const std::string& table) {
  return "SELECT cc.name, cc.definition, cc.is_disabled, cc.is_not_trusted FROM sys.check_constraints AS cc "
         "WHERE cc.parent_object_id = " +
         ObjectId(schema, table) + " ORDER BY cc.name;";
}

std::string ComputedColumnsSql(const std::string& schema, const std::string& table) {
  return "SELECT cc.name, cc.definition FROM sys.computed_columns AS cc WHERE cc.object_id = " + ObjectId(schema, table) +
         " ORDER BY cc.column_id;";
}

std::string DefaultConstraintsSql(const std::string& schema, const std::string& table) {
  return "SELECT COL_NAME(dc.parent_object_id, dc.parent_column_id), dc.definition FROM sys.default_constraints "
         "AS dc WHERE dc.parent_object_id = " +
         ObjectId(schema, table) + ";";
}

}  // namespace mssql
