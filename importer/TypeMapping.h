#pragma once

// The default type mapping (18 "key=value" rows read by position) and its file
// DataMapping.dat. Plain functions, any thread; two saves of the same file must not run at once.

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
// Writes every line ended by CR LF, atomically (temporary file in the same directory, then
// rename; the replaced file's mode is kept). Throws std::runtime_error on failure, leaving
// the old file untouched.
void SaveMappingFile(const std::string& path, const std::vector<std::string>& lines);
// Where DataMapping.dat is saved: in appDir when that directory is writable (the atomic
// save renames inside it) and is not a system program folder (under /usr/, /bin/ or /sbin/,
// where a package installs the program), else in the user's configuration directory
// UserMappingDirectory(), which is created (mode 0700) when missing. Does not throw.
std::string MappingFilePath(const std::string& appDir);
// Which file to load at start-up: MappingFilePath(appDir) when it exists, else
// appDir/DataMapping.dat (a mapping shipped beside a read-only executable). Does not throw.
std::string MappingFileToLoad(const std::string& appDir);
// ($XDG_CONFIG_HOME when absolute, else $HOME/.config) + "/QuorSQLiteImport/".
std::string UserMappingDirectory();

}  // namespace importer
