#include "cli/Messages.h"

namespace quorcli {

namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '~';
}

// Length of "[QuorSQLite<Class>::<Function>]" plus one following blank at `at`, 0 when none is there.
size_t LibraryPrefixAt(const std::string& text, size_t at) {
  static const std::string kStart = "[QuorSQLite";
  if (text.compare(at, kStart.size(), kStart) != 0) return 0;
  size_t i = at + kStart.size();
  while (i < text.size() && IsNameChar(text[i])) ++i;
  if (text.compare(i, 2, "::") != 0) return 0;
  i += 2;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  if (i >= text.size() || text[i] != ']') return 0;
  ++i;
  if (i < text.size() && text[i] == ' ') ++i;
  return i - at;
}

}  // namespace

std::string WithoutLibraryNames(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size();) {
    const size_t prefix = LibraryPrefixAt(text, i);
    if (prefix > 0) {
      i += prefix;
    } else {
      plain += text[i++];
    }
  }
  return plain;
}

std::string DestinationMessage(const std::string& error, const DestinationContext& context) {
  std::string text = WithoutLibraryNames(error);
  const std::string filePrefix = context.sqliteFile.empty() ? std::string() : context.sqliteFile + ": ";
  static const std::string kNoTable = "no such table: ";
  const bool named = !filePrefix.empty() && text.rfind(filePrefix + kNoTable, 0) == 0;
  if (named || text.rfind(kNoTable, 0) == 0) {
    const std::string table = text.substr((named ? filePrefix.size() : 0) + kNoTable.size());
    text = "the SQLite file " + (named ? context.sqliteFile + " " : std::string()) + "has no table " + table;
    if (!context.create) text += "; --create makes it from the source's columns";
    return text;
  }
  if (Contains(text, "the SQLite file already has a table ") ||
      (Contains(text, "table ") && Contains(text, " already exists")))
    return text + "; --drop replaces it";
  if (Contains(text, "sqlite3.dll not found"))
    return "the SQLite library (libsqlite3.so beside the program, else libsqlite3.so.0) could not be loaded";
  return text;
}

std::string ConnectionMessage(const std::string& error, const std::string& server, const std::string& database,
                              bool encryptionRequired) {
  std::string text = "cannot connect to the server " + server + ", database " + database + ": " + error;
  if (Contains(error, "Unknown host") && Contains(server, ":"))
    text += "\n(the port follows a comma: --server host,port)";
  else if (encryptionRequired && !Contains(error, "Login failed") && !Contains(error, "Windows login") &&
           !Contains(error, "Unknown host") &&
           !Contains(error, "unavailable") && !Contains(error, "certificate"))
    text += "\n(--encrypt require refuses a connection the server does not encrypt; this server may not offer "
            "encryption)";
  return text;
}

std::string EscapedControls(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') shown += "\\n";
    else if (c == '\t') shown += "\\t";
    else if (c == '\r') shown += "\\r";
    else if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace quorcli
