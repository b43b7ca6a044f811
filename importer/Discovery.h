#pragma once

#include <string>
#include <vector>

#include "importer/ColumnDefinition.h"
#include "mssql/MsConnection.h"
#include "mssql/MsQuery.h"

namespace importer {

// Definition of one probed field: name, field type, size/scale by the discovery table
// (exact numerics: Size = declared precision, Scale = declared scale), StringDataType from
// mapping row MappingRowFor(type). Throws std::out_of_range for a missing mapping row.
ColumnDefinition DefineColumn(const mssql::MsField& field, const std::vector<std::string>& mappingLines);

// Probes `sourceSql` (sent as it is, after a "SET ROWCOUNT 1" line, in one batch) and
// returns one definition per result column. The row limit is lifted ("SET ROWCOUNT 0")
// before returning and before rethrowing. Throws mssql::MsError (probe or lifting failed)
// or std::out_of_range (mapping row missing). Use on the connection's thread; the
// connection must have no open result.
std::vector<ColumnDefinition> DiscoverColumns(mssql::MsConnection& connection, const std::string& sourceSql,
                                              const std::vector<std::string>& mappingLines);

}  // namespace importer
