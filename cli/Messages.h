#pragma once

// What the command line says to its user: the texts of the libraries below it turned into
// sentences about the user's files and server. The SQLite access library prefixes its
// messages with the class and function that failed ("[QuorSQLiteQuery::Prepare] ..."); that
// form belongs to the library and is translated here, at the edge, keeping SQLite's own
// words. Pure functions; any thread; nothing thrown but std::bad_alloc.

#include <string>

namespace quorcli {

// `text` without any "[QuorSQLite<Class>::<Function>] " prefix, wherever it stands.
std::string WithoutLibraryNames(const std::string& text);

// What the run knows of the destination, for the hints.
struct DestinationContext {
  std::string sqliteFile;  // as given to --sqlite
  bool create = false;     // --create or --drop
};

// An error of the destination side as the user reads it: library names gone, and
// - "[FILE: ]no such table: T" (the insert found no table) becomes "the SQLite file [FILE ]has
//   no table T; --create makes it from the source's columns" (the hint only without --create);
// - "the SQLite file already has a table T" and SQLite's "table T already exists" get
//   "; --drop replaces it";
// - the library's "sqlite3.dll not found" names the library that is looked for.
std::string DestinationMessage(const std::string& error, const DestinationContext& context);

// A failed connection: "cannot connect to the server S, database D: <driver's words>", with a
// hint where the words point at a known slip: an unknown host when S holds ':' (the port
// follows a comma: host,port), and a refused connection under --encrypt require (the server
// would not encrypt it) that is not a failed login (SQL Server or Windows: the client layer's
// words say which kind failed and why).
std::string ConnectionMessage(const std::string& error, const std::string& server, const std::string& database,
                              bool encryptionRequired);

// A name as --list-tables prints it: control characters written as \n, \t, \r or \xNN, so each
// name stays one line that a terminal shows as it is; everything else unchanged.
std::string EscapedControls(const std::string& name);

}  // namespace quorcli
