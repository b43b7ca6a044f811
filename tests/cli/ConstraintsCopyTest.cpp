// What a copy with --keys makes of the constraints beside keys (tests/fixtures/checks.sql):
// every CHECK and index filter it carries accepts and refuses the same rows as the server,
// what it cannot carry is named, and the keys the source does not enforce stay out, so the
// copy passes SQLite's foreign key check.

#include <gtest/gtest.h>

#include <memory>

#include "mssql/MsConnection.h"
#include "mssql/MsError.h"
#include "tests/cli/CliProcess.h"
#include "tests/cli/ReadBack.h"
#include "tests/support/ServerLogin.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServerProcess.h"

namespace {

using clitest::CliResult;
using clitest::Db;
using clitest::RunCli;

class ConstraintsCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::TestServerProcess::Options o;
    o.scripts.push_back(testsupport::TestServerProcess::FixturesDir() + "/checks.sql");
    server_ = std::make_unique<testsupport::TestServerProcess>(o);
  }
  static void TearDownTestSuite() { server_.reset(); }

  CliResult Copy(const std::string& file) {
    return RunCli({"--server", server_->ServerName(), "--database", server_->Settings().database, "--user",
                   server_->Settings().user, "--driver", "FreeTDS", "--sqlite", file, "--mapping",
                   clitest::DefaultMappingFile(dir_.In("mapping.dat")), "--all-tables", "--keys"},
                  server_->Settings().password);
  }

  static std::unique_ptr<testsupport::TestServerProcess> server_;
  testsupport::TempDir dir_;
};

std::unique_ptr<testsupport::TestServerProcess> ConstraintsCopy::server_;

TEST_F(ConstraintsCopy, TheCopyAcceptsAndRefusesWhatTheServerDoes) {
  const std::string file = dir_.In("checks.db3");
  CliResult r = Copy(file);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* note :
       {"note: People: check constraint CK_People_BirthDate left out (calls getdate()): ([BirthDate]<getdate())",
        "note: Orders: check constraint CK_Orders_Qty left out: the source does not trust it (added or enabled WITH "
        "NOCHECK) and 1 row breaks it: ([Qty]>(0))",
        "note: Orders: check constraint CK_Orders_ShipDate left out: it is disabled at the source",
        "note: Orders: foreign key FK_Orders_Products left out: the source does not trust it (added or enabled WITH "
        "NOCHECK) and 1 row breaks it",
        "note: Products: foreign key FK_Products_Categories left out: it is disabled at the source",
        "note: Products: column Total is computed at the source as ([Qty]*[UnitPrice]); its values are copied",
        "note: Products: index UX_Products_Sku: its INCLUDE columns (Name, Qty) are not carried",
        "note: 1 view not copied; --views copies their rows"})
    EXPECT_NE(r.out.find(note), std::string::npos) << note << "\n" << r.out;

  Db db(file);
  EXPECT_EQ(db.Rows("PRAGMA foreign_key_check").size(), 0u) << "rows that break untrusted keys are not refused";
  EXPECT_EQ(db.One("PRAGMA integrity_check"), "text:ok");

  mssql::MsConnection server;
  server.Connect(testsupport::FreeTdsLogin(*server_));
  // Each row goes to both; the copy must take it exactly when the server does. Texts and
  // numbers are written the same way in both dialects.
  const struct {
    const char* label;
    const char* insert;
  } cases[] = {
      {"a code of three letters", "INSERT INTO Categories (CategoryId, Name, Code) VALUES (10, 'A', 'ABC')"},
      {"a code of two letters", "INSERT INTO Categories (CategoryId, Name, Code) VALUES (11, 'B', 'AB')"},
      {"a code with trailing blanks", "INSERT INTO Categories (CategoryId, Name, Code) VALUES (12, 'C', 'AB ')"},
      {"a code of four letters", "INSERT INTO Categories (CategoryId, Name, Code) VALUES (13, 'D', 'ABCD')"},
      {"a rating inside", "INSERT INTO People (PersonId, Name, BirthDate, Rating) VALUES (10, 'E', '2000-01-01', 3)"},
      {"a rating at the top", "INSERT INTO People (PersonId, Name, BirthDate, Rating) VALUES (11, 'F', '2000-01-01', 5)"},
      {"a rating above", "INSERT INTO People (PersonId, Name, BirthDate, Rating) VALUES (12, 'G', '2000-01-01', 6)"},
      {"a rating below", "INSERT INTO People (PersonId, Name, BirthDate, Rating) VALUES (13, 'H', '2000-01-01', 0)"},
      {"no rating", "INSERT INTO People (PersonId, Name, BirthDate, Rating) VALUES (14, 'I', '2000-01-01', NULL)"},
      {"a quantity of zero",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status) VALUES ('Axe', 0, 5, 0, 'A')"},
      {"a quantity of one",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status) VALUES ('Awl', 1, 5, 0, 'A')"},
      {"a discount above one",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status) VALUES ('Bit', 1, 5, 1.5, 'A')"},
      {"a negative discount",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status) VALUES ('Cog', 1, 5, -0.25, 'A')"},
      {"a discount of one",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status) VALUES ('Die', 1, 5, 1, 'A')"},
      {"a negative price",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status) VALUES ('Hoe', 1, -0.0001, 0, 'A')"},
      {"a price of nothing", "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status) VALUES ('Jig', 1, 0, 0, 'A')"},
      {"a second row without a SKU",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status, Sku) VALUES ('Eel', 1, 5, 0, 'A', "
       "NULL)"},
      {"a SKU that is taken",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status, Sku) VALUES ('Fan', 1, 5, 0, 'A', "
       "'HAM-1')"},
      {"a new SKU",
       "INSERT INTO Products (Name, Qty, UnitPrice, Discount, Status, Sku) VALUES ('Gem', 1, 5, 0, 'A', "
       "'GEM-1')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool serverTook = true;
    std::string serverSaid;
    try {
      server.Execute(c.insert);
    } catch (const mssql::MsError& e) {
      serverTook = false;
      serverSaid = e.what();
    }
    const bool copyTook = db.TryExec(c.insert);
    EXPECT_EQ(copyTook, serverTook) << "server: " << (serverTook ? "took it" : serverSaid);
  }
}

}  // namespace
