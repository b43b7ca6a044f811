// What the command line says instead of the libraries' own texts: each translation as a table.

#include <gtest/gtest.h>

#include "cli/Messages.h"

namespace quorcli {
namespace {

TEST(Messages, LibraryNamesAreTakenOut) {
  const struct {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"[QuorSQLiteQuery::Prepare] no such table: Shippers", "no such table: Shippers"},
      {"x.db3: [QuorSQLiteDatabase::CommitTransaction] disk I/O error", "x.db3: disk I/O error"},
      {"[QuorSQLiteDatabase::Open] [QuorSQLiteQuery::ExecSQL] a", "a"},
      {"[QuorSQLiteQuery::~QuorSQLiteQuery]x", "x"},
      {"[FreeTDS][SQL Server]Login failed", "[FreeTDS][SQL Server]Login failed"},  // not the library's
      {"[QuorSQLiteQuery] no function", "[QuorSQLiteQuery] no function"},
      {"[QuorSQLiteQuery::Prepare", "[QuorSQLiteQuery::Prepare"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutLibraryNames(c.raw), c.shown) << c.raw;
}

TEST(Messages, DestinationErrorsSayWhatToDo) {
  const struct {
    const char* raw;
    bool create;
    const char* shown;
  } cases[] = {
      {"out.db3: [QuorSQLiteQuery::Prepare] no such table: Shippers", false,
       "the SQLite file out.db3 has no table Shippers; --create makes it from the source's columns"},
      {"[QuorSQLiteQuery::Prepare] no such table: Shippers", false,
       "the SQLite file has no table Shippers; --create makes it from the source's columns"},
      {"out.db3: [QuorSQLiteQuery::Prepare] no such table: Shippers", true, "the SQLite file out.db3 has no table Shippers"},
      {"the SQLite file already has a table Categories", true,
       "the SQLite file already has a table Categories; --drop replaces it"},
      {"out.db3: [QuorSQLiteQuery::ExecSQL] table Categories already exists", true,
       "out.db3: table Categories already exists; --drop replaces it"},
      {"[QuorSQLiteDatabase::QuorSQLiteDatabase] sqlite3.dll not found", false,
       "the SQLite library (libsqlite3.so beside the program, else libsqlite3.so.0) could not be loaded"},
      {"out.db3: [QuorSQLiteDatabase::CommitTransaction] database or disk is full", false,
       "out.db3: database or disk is full"},
      {"[FreeTDS][SQL Server]Invalid object name 'dbo.X'.", false, "[FreeTDS][SQL Server]Invalid object name 'dbo.X'."},
  };
  for (const auto& c : cases) EXPECT_EQ(DestinationMessage(c.raw, {"out.db3", c.create}), c.shown) << c.raw;
}

TEST(Messages, ConnectionErrorsNameServerAndDatabaseWithAHint) {
  const std::string unknownHost =
      "[FreeTDS][SQL Server]Unable to connect to data source\n[FreeTDS][SQL Server]Unknown host machine name.";
  const std::string refused =
      "[FreeTDS][SQL Server]Unable to connect to data source\n[FreeTDS][SQL Server]Adaptive Server connection failed";
  const std::string login = "[FreeTDS][SQL Server]Login failed for user 'u'.";
  const struct {
    std::string raw, server;
    bool require;
    std::string shown;
  } cases[] = {
      {unknownHost, "db1:1433", false,
       "cannot connect to the server db1:1433, database Sales: " + unknownHost +
           "\n(the port follows a comma: --server host,port)"},
      {unknownHost, "nosuchhost", false, "cannot connect to the server nosuchhost, database Sales: " + unknownHost},
      {login, "db1,1433", true, "cannot connect to the server db1,1433, database Sales: " + login},
      {refused, "db1,1433", true,
       "cannot connect to the server db1,1433, database Sales: " + refused +
           "\n(--encrypt require refuses a connection the server does not encrypt; this server may not offer "
           "encryption)"},
      {refused, "db1,1433", false, "cannot connect to the server db1,1433, database Sales: " + refused},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionMessage(c.raw, c.server, "Sales", c.require), c.shown) << c.raw;
}

TEST(Messages, ListedNamesHaveTheirControlsEscaped) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"dbo.Orders", "dbo.Orders"},
      {"dbo.line\nbreak", "dbo.line\\nbreak"},
      {"dbo.tab\tname", "dbo.tab\\tname"},
      {"dbo.cr\r", "dbo.cr\\r"},
      {"dbo.esc\x1b[2J", "dbo.esc\\x1b[2J"},
      {"dbo.del\x7f", "dbo.del\\x7f"},
      {std::string("dbo.nul\0x", 9), "dbo.nul\\x00x"},
      {"dbo.\xe6\x9d\xb1\xe4\xba\xac", "dbo.\xe6\x9d\xb1\xe4\xba\xac"},  // UTF-8 stays
      {"dbo.back\\slash", "dbo.back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapedControls(c.name), c.shown) << c.shown;
}

}  // namespace
}  // namespace quorcli
