#pragma once

#include <string>
#include <vector>

namespace importer {

// The 18 design-time lines "key=value" of the default type mapping.
const std::vector<std::string>& DefaultMappingLines();

// Declared type of mapping row `row`: the text after the first '=' (or from the second
// character when there is no '='), trimmed. Throws std::out_of_range for a missing row.
std::string MappedDataType(const std::vector<std::string>& lines, int row);

// Mapping row read by a field type (0..16, 17 for every other type).
int MappingRowFor(int fieldType);

// Reads DataMapping.dat: CR LF, LF or CR end a line; a final break adds no row.
// Returns false (lines untouched) when the file does not exist; throws std::runtime_error
// when it exists but cannot be read.
bool LoadMappingFile(const std::string& path, std::vector<std::string>& lines);
// Writes every line ended by CR LF, atomically (temporary file, then rename).
// Throws std::runtime_error on failure.
void SaveMappingFile(const std::string& path, const std::vector<std::string>& lines);
// Where DataMapping.dat lives: in appDir when that directory is writable (or the file
// there already is), else in the user's configuration directory
// ($XDG_CONFIG_HOME or ~/.config)/QuorSQLiteImport/.
std::string MappingFilePath(const std::string& appDir);

}  // namespace importer
