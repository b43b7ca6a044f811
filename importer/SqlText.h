#pragma once

// Pure builders of every SQL text the tool sends; tested against exact strings.

#include <string>
#include <vector>

#include "importer/ColumnDefinition.h"

namespace importer {

// Characters 0..32 removed at both ends.
std::string Trim(const std::string& text);

// SQLite: the name as it is when it is a plain identifier and not a keyword, else "..."
// with '"' doubled.
std::string QuoteSqliteIdentifier(const std::string& name);
// SQL Server: [name] with ']' doubled.
std::string QuoteMsIdentifier(const std::string& name);
// "schema.table" from the table list -> "[schema].[table]" (text before the first '.' is
// the schema); a name without '.' -> "[name]".
std::string MsSourceTableName(const std::string& listEntry);
// "SELECT * FROM [schema].[table]"
std::string MsSelectAllStatement(const std::string& listEntry);
// Proposed destination name: text after the first '.', or all of it.
std::string ProposedDestinationName(const std::string& listEntry);

std::string BuildCreateTableStatement(const std::string& tableName,
                                      const std::vector<ColumnDefinition>& columns);
// "DROP TABLE\r\nIF EXISTS \r\n" + name, exactly as the three text operations build it,
// with the name quoted where needed.
std::vector<std::string> DropStatementPieces(const std::string& tableName);

// Parameter names for the INSERT: a plain identifier stays as it is; any other name gets
// a safe, unique form. Same order as fieldNames.
std::vector<std::string> InsertParameterNames(const std::vector<std::string>& fieldNames);
// "INSERT INTO t(a, b) VALUES (:a, :b)" with names quoted where needed.
std::string BuildInsertStatement(const std::string& tableName,
                                 const std::vector<std::string>& fieldNames,
                                 const std::vector<std::string>& parameterNames);

}  // namespace importer
