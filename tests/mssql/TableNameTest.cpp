// Table names as two parts: the list form round-trips any name, the parser reads what users
// type (plain, bracketed, bare), and malformed text is refused with a reason.

#include <gtest/gtest.h>

#include <stdexcept>

#include "mssql/TableName.h"

namespace {

using mssql::TableName;

TEST(TableName, ListEntriesReadBackAsTheSameTwoParts) {
  struct Case {
    TableName name;
    const char* entry;
    const char* quoted;
  };
  const Case cases[] = {
      {{"dbo", "Orders"}, "dbo.Orders", "[dbo].[Orders]"},
      {{"sales", "Order Details"}, "sales.Order Details", "[sales].[Order Details]"},
      {{"odd.schema", "dotted.name"}, "[odd.schema].[dotted.name]", "[odd.schema].[dotted.name]"},
      {{"dbo", "a.b"}, "dbo.[a.b]", "[dbo].[a.b]"},
      {{"x]y", "[z"}, "x]y.[[z]", "[x]]y].[[z]"},
      {{"s", "a]].b"}, "s.[a]]]].b]", "[s].[a]]]].b]"},
      {{"", "Bare"}, "Bare", "[Bare]"},
      {{"", "bare.dot"}, "[bare.dot]", "[bare.dot]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(mssql::TableListEntry(c.name), c.entry);
    EXPECT_EQ(mssql::QuotedTableName(c.name), c.quoted);
    EXPECT_EQ(mssql::ParseTableName(c.entry), c.name);
  }
}

TEST(TableName, TypedFormsAndRefusals) {
  struct Case {
    const char* text;
    TableName name;
  };
  // Plain text after a plain schema is all table name, as the first dot always split it.
  for (const Case& c : {Case{"dbo.a.b", {"dbo", "a.b"}}, Case{"[dbo].Orders", {"dbo", "Orders"}},
                        Case{"dbo.[Orders]", {"dbo", "Orders"}}, Case{"[My Table]", {"", "My Table"}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mssql::ParseTableName(c.text), c.name);
  }
  for (const char* bad : {"", "dbo.", ".Orders", "[dbo", "[dbo]x.y", "[a].[b].[c]", "[a].[b", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(mssql::ParseTableName(bad), std::invalid_argument);
  }
}

}  // namespace
