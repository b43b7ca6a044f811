#include "mssql/TableCatalog.h"

#include <functional>

#include "mssql/CatalogSql.h"
#include "mssql/MsConnection.h"
#include "mssql/MsQuery.h"

namespace mssql {

namespace {

// Catalog texts (sysname, char(2)) without the padding some drivers keep.
std::string Text(const MsField& field) {
  std::string_view text = field.TextView();
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

void ForEachRow(MsConnection& connection, const std::string& sql, const std::function<void(MsQuery&)>& row) {
  MsQuery query(connection);
  query.AddSQLLine(sql);
  query.Open();
  for (; !query.Eof(); query.Next()) row(query);
  query.Close();
}

ReferentialAction Action(const MsField& field) {
  const int value = field.AsInt32();
  return value >= 0 && value <= 3 ? static_cast<ReferentialAction>(value) : ReferentialAction::NoAction;
}

}  // namespace

TableName ResolveTableName(MsConnection& connection, const TableName& name) {
  if (!name.schema.empty()) return name;
  TableName resolved = name;
  ForEachRow(connection, TableSchemaSql(name.table), [&](MsQuery& q) {
    if (!q.Field(0).IsNull()) resolved.schema = Text(q.Field(0));
  });
  return resolved;
}

TableCatalog ReadTableCatalog(MsConnection& connection, const std::string& schema, const std::string& table) {
  TableCatalog catalog;
  ForEachRow(connection, TableColumnsSql(schema, table), [&](MsQuery& q) {
    CatalogColumn column;
    column.name = Text(q.Field(0));
    column.nullable = q.Field(1).AsBoolean();
    column.systemTypeId = q.Field(2).AsInt32();
    if (!q.Field(3).IsNull()) column.collation = Text(q.Field(3));
    column.computed = q.Field(4).AsBoolean();
    catalog.columns.push_back(std::move(column));
  });
  // Rows come ordered by constraint name: a new name starts the next constraint.
  ForEachRow(connection, KeyConstraintsSql(schema, table), [&](MsQuery& q) {
    const std::string name = Text(q.Field(0));
    if (catalog.keys.empty() || catalog.keys.back().name != name)
      catalog.keys.push_back({name, Text(q.Field(1)) == "PK", {}});
    catalog.keys.back().columns.push_back({Text(q.Field(3)), q.Field(4).AsBoolean()});
  });
  ForEachRow(connection, IndexesSql(schema, table), [&](MsQuery& q) {
    const std::string name = Text(q.Field(0));
    if (catalog.indexes.empty() || catalog.indexes.back().name != name) {
      CatalogIndex index;
      index.name = name;
      index.unique = q.Field(1).AsBoolean();
      index.disabled = q.Field(6).AsBoolean();
      if (q.Field(7).AsBoolean() && !q.Field(8).IsNull()) index.filter = q.Field(8).AsText();
      catalog.indexes.push_back(std::move(index));
    }
    if (q.Field(5).AsBoolean()) catalog.indexes.back().included.push_back(Text(q.Field(3)));
    else catalog.indexes.back().columns.push_back({Text(q.Field(3)), q.Field(4).AsBoolean()});
  });
  ForEachRow(connection, ForeignKeysSql(schema, table), [&](MsQuery& q) {
    const std::string name = Text(q.Field(0));
    if (catalog.foreignKeys.empty() || catalog.foreignKeys.back().name != name) {
      CatalogForeignKey key;
      key.name = name;
      key.referencedSchema = Text(q.Field(3));
      key.referencedTable = Text(q.Field(4));
      key.onDelete = Action(q.Field(6));
      key.onUpdate = Action(q.Field(7));
      key.disabled = q.Field(8).AsBoolean();
      key.notTrusted = q.Field(9).AsBoolean();
      catalog.foreignKeys.push_back(std::move(key));
    }
    catalog.foreignKeys.back().columns.push_back(Text(q.Field(2)));
    catalog.foreignKeys.back().referencedColumns.push_back(Text(q.Field(5)));
  });
  ForEachRow(connection, DefaultConstraintsSql(schema, table), [&](MsQuery& q) {
    catalog.defaults.push_back({Text(q.Field(0)), q.Field(1).AsText()});
  });
  ForEachRow(connection, CheckConstraintsSql(schema, table), [&](MsQuery& q) {
    catalog.checks.push_back({Text(q.Field(0)), q.Field(1).AsText(), q.Field(2).AsBoolean(), q.Field(3).AsBoolean()});
  });
  // An enabled key the server does not trust still guards new rows: it can be kept where no
  // row breaks it. SQL Server itself answers which rows do.
  const auto count = [&connection](const std::string& sql) {
    int64_t rows = -1;
    ForEachRow(connection, sql, [&](MsQuery& q) { rows = q.Field(0).AsInt64(); });
    return rows;
  };
  for (CatalogForeignKey& key : catalog.foreignKeys)
    if (key.notTrusted && !key.disabled)
      key.breakingRows = count(ForeignKeyBreachesSql(schema, table, key.columns, key.referencedSchema,
                                                     key.referencedTable, key.referencedColumns));
  for (CatalogCheck& check : catalog.checks)
    if (check.notTrusted && !check.disabled) check.breakingRows = count(CheckBreachesSql(schema, table, check.definition));
  ForEachRow(connection, ComputedColumnsSql(schema, table), [&](MsQuery& q) {
    const std::string name = Text(q.Field(0));
    for (CatalogColumn& c : catalog.columns)
      if (c.name == name) c.computedDefinition = q.Field(1).AsText();
  });
  return catalog;
}

}  // namespace mssql
