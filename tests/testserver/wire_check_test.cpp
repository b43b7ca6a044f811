// CHECK constraints, a filtered index, a computed column and a view of the checks fixture through
// the real FreeTDS ODBC driver: the catalog rows a copy reads, and a refused row as SQL Server
// reports it (547, then 3621 "The statement has been terminated.").

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"
#include "tests/testserver/wire_suite.h"

using testsupport::TestServerProcess;

namespace {

class WireChecks : public wiretest::ConnectedWireSuite<WireChecks> {
 public:
  static TestServerProcess::Options ServerStart() {
    TestServerProcess::Options o;
    o.scripts = {TestServerProcess::FixturesDir() + "/checks.sql"};
    return o;
  }

};

using Rows = std::vector<std::string>;

TEST_F(WireChecks, CatalogRowsOfChecksFiltersComputedColumnsAndViews) {
  EXPECT_EQ((Rows{"CK_Orders_Qty|Qty|([Qty]>(0))|0|1|0",
                  "CK_Orders_ShipDate|NULL|([ShipDate] IS NULL OR [ShipDate]>=[OrderDate])|1|1|0",
                  "CK_Products_Status|Status|([Status]='B' OR [Status]='A')|0|0|0"}),
            Lines("SELECT cc.name, COL_NAME(cc.parent_object_id, cc.parent_column_id), cc.definition,"
                  " cc.is_disabled, cc.is_not_trusted, cc.is_system_named FROM sys.check_constraints cc"
                  " WHERE cc.name IN ('CK_Orders_Qty', 'CK_Orders_ShipDate', 'CK_Products_Status')"
                  " ORDER BY cc.name"));
  EXPECT_EQ((Rows{"UX_Products_Sku|1|1|([Sku] IS NOT NULL)"}),
            Lines("SELECT name, is_unique, has_filter, filter_definition FROM sys.indexes"
                  " WHERE object_id = OBJECT_ID(N'[dbo].[Products]') AND has_filter = 1"));
  EXPECT_EQ((Rows{"Total|([Qty]*[UnitPrice])|0|1"}),
            Lines("SELECT cc.name, cc.definition, cc.is_persisted, c.is_computed FROM sys.computed_columns cc"
                  " JOIN sys.columns c ON c.object_id = cc.object_id AND c.column_id = cc.column_id"));
  EXPECT_EQ((Rows{"1|125.0000", "2|60.0000"}),
            Lines("SELECT ProductId, Total FROM dbo.Products WHERE ProductId <= 2 ORDER BY ProductId"));
  EXPECT_EQ((Rows{"ProductTotals|VIEW|0"}),
            Lines("SELECT t.TABLE_NAME, t.TABLE_TYPE, OBJECTPROPERTY(OBJECT_ID(t.TABLE_NAME), N'IsUserTable')"
                  " FROM INFORMATION_SCHEMA.TABLES t WHERE t.TABLE_TYPE = 'VIEW'"));
  EXPECT_EQ((Rows{"3|Rake|Garden", "4|Shovel|NULL"}),
            Lines("SELECT ProductId, Name, Category FROM dbo.ProductTotals WHERE ProductId > 2 ORDER BY 1"));
}

TEST_F(WireChecks, ARefusedRowIs547ThenTheStatementIsTerminated) {
  SQLRETURN rc = db_.Exec("INSERT INTO dbo.Orders (OrderId, ProductId, Qty) VALUES (10, 1, 0)");
  ASSERT_FALSE(SQL_SUCCEEDED(rc));
  ASSERT_EQ(2u, db_.Diags().size());
  EXPECT_EQ(547, db_.Diags()[0].native);
  EXPECT_EQ("23000", db_.Diags()[0].state);
  EXPECT_NE(std::string::npos,
            db_.Diags()[0].message.find(
                "The INSERT statement conflicted with the CHECK constraint \"CK_Orders_Qty\". The conflict"
                " occurred in database \"QuorSample\", table \"dbo.Orders\", column 'Qty'."))
      << db_.Diags()[0].message;
  EXPECT_EQ(3621, db_.Diags()[1].native);
  EXPECT_NE(std::string::npos, db_.Diags()[1].message.find("The statement has been terminated."));
  EXPECT_EQ((Rows{"3"}), Lines("SELECT COUNT(*) FROM dbo.Orders"));
  // A disabled constraint lets the row in.
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("INSERT INTO dbo.Orders (OrderId, ProductId, Qty, OrderDate, ShipDate)"
                                     " VALUES (11, 1, 1, '2024-05-02', '2024-05-01')")));
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("DELETE FROM dbo.Orders WHERE OrderId = 11")));
}

}  // namespace
