#pragma once

// A SQL Server table's name as two parts, never as one "schema.table" string split at a dot:
// a schema or a table name may hold dots, brackets, blanks, anything. Pure functions; any
// thread; nothing thrown but what each says.

#include <string>

namespace mssql {

struct TableName {
  std::string schema;  // empty: the login's default schema, as SQL Server resolves a bare name
  std::string table;
  bool operator==(const TableName& other) const { return schema == other.schema && table == other.table; }
};

// "[name]" with ']' doubled: any name, safe in SQL text.
std::string BracketedName(const std::string& name);
// "[schema].[table]", or "[table]" for a bare name (resolved by the server).
std::string QuotedTableName(const TableName& name);

// The form the table list shows and the command line takes: "schema.table" (just "table" for a
// bare name); a part that holds a '.' or starts with '[' is written bracketed, with ']'
// doubled ("[odd.schema].Orders"), so that ParseTableName gives the same two parts back.
std::string TableListEntry(const TableName& name);
// Reads that form: each part bracketed ("[a.b]", "]]" for ']') or plain up to the first '.';
// a single part is a bare name (empty schema). Throws std::invalid_argument naming the text
// for an unclosed bracket, text after a closing bracket, an empty part, or more than two parts.
TableName ParseTableName(const std::string& entry);

}  // namespace mssql
