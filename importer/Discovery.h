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

// Probes `sourceSql` under SET ROWCOUNT 1 and returns one definition per result column.
// The row limit is lifted again before returning or throwing. Throws mssql::MsError.
std::vector<ColumnDefinition> DiscoverColumns(mssql::MsConnection& connection, const std::string& sourceSql,
                                              const std::vector<std::string>& mappingLines);

}  // namespace importer
