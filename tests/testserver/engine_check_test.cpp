// CHECK constraints, filtered indexes, computed columns and views as SQL Server keeps and
// enforces them: the normalized definitions of the catalog views, error 547 with its text, the
// enabled/trusted states, and the rows a view or a computed column gives.
#include <gtest/gtest.h>

#include "tests/testserver/engine_recording_sink.h"

using namespace enginetest;
using testserver::Engine;
using testserver::Session;

namespace {

using Lines = std::vector<std::string>;

TEST(EngineChecks, DefinitionsInSqlServersNormalizedForm) {
  struct Case { const char* column; const char* condition; const char* definition; };
  const Case cases[] = {
      {"Qty int", "Qty > 0", "([Qty]>(0))"},
      {"Qty int", "(Qty > 0)", "([Qty]>(0))"},
      {"Discount decimal(4,2)", "Discount >= 0 AND Discount <= 1", "([Discount]>=(0) AND [Discount]<=(1))"},
      {"UnitPrice money", "UnitPrice >= 0", "([UnitPrice]>=(0))"},
      {"BirthDate date", "BirthDate < getdate()", "([BirthDate]<getdate())"},
      {"BirthDate date", "BirthDate < GETDATE()", "([BirthDate]<getdate())"},
      {"Status char(1)", "Status IN ('A','B')", "([Status]='B' OR [Status]='A')"},
      {"Status char(1)", "Status IN ('A', 'B', 'C')", "([Status]='C' OR [Status]='B' OR [Status]='A')"},
      {"x int", "x BETWEEN 1 AND 5", "([x]>=(1) AND [x]<=(5))"},
      {"Name varchar(9)", "Name LIKE 'A%'", "([Name] like 'A%')"},
      {"Name varchar(9)", "Name NOT LIKE 'A%'", "(NOT [Name] like 'A%')"},
      {"Code varchar(9)", "len(Code) = 3", "(len([Code])=(3))"},
      {"Code varchar(9)", "LEN(Code) = 3", "(len([Code])=(3))"},
      {"Code varchar(9)", "datalength(Code) <= 8", "(datalength([Code])<=(8))"},
      {"Code varchar(9)", "upper(Code) = Code", "(upper([Code])=[Code])"},
      {"Code varchar(9)", "lower(Code) <> 'x'", "(lower([Code])<>'x')"},
      {"c int", "c IS NOT NULL", "([c] IS NOT NULL)"},
      {"c int", "c IS NULL OR c > 2", "([c] IS NULL OR [c]>(2))"},
      {"c int", "NOT c = 1", "(NOT [c]=(1))"},
      {"c int", "c != 1", "([c]<>(1))"},
      {"c decimal(5,2)", "c > 0.5", "([c]>(0.5))"},
      {"c int", "c > -1", "([c]>(-1))"},
      {"c nvarchar(9)", "c <> N'x'", "([c]<>N'x')"},
      {"c varchar(9)", "c <> 'it''s'", "([c]<>'it''s')"},
      {"c int", "c = 1 OR c = 2 AND c = 3", "([c]=(1) OR [c]=(2) AND [c]=(3))"},
      {"c int", "(c = 1 OR c = 2) AND c < 3", "(([c]=(1) OR [c]=(2)) AND [c]<(3))"},
      {"c int", "c > 0 AND c IN (1, 2)", "([c]>(0) AND ([c]=(2) OR [c]=(1)))"},
      {"c int", "c + 1 > 2 * c", "([c]+(1)>(2)*[c])"},
      {"c int", "(c + 1) * 2 > 0", "(([c]+(1))*(2)>(0))"},
  };
  for (const Case& c : cases) {
    Engine engine;
    Session s(engine);
    std::string ddl = std::string("CREATE TABLE dbo.T (Id int, ") + c.column +
                      ", CONSTRAINT CK_T CHECK (" + c.condition + "))";
    ASSERT_EQ("", Errors(s, ddl)) << ddl;
    EXPECT_EQ((Lines{std::string("CK_T|") + c.definition + "|0|0|0"}),
              Rows(s, "SELECT name, definition, is_disabled, is_not_trusted, is_system_named"
                      " FROM sys.check_constraints")) << ddl;
  }
}

TEST(EngineChecks, CatalogRowsOfColumnAndTableConstraints) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.T (Id int NOT NULL, Qty int CHECK (Qty > 0),"
                          " a int, b int, CONSTRAINT CK_T_ab CHECK (a < b),"
                          " CHECK NOT FOR REPLICATION (b <> 0))"));
  // A table constraint that reads one column is kept as that column's.
  EXPECT_EQ((Lines{"C |CHECK_CONSTRAINT|b|([b]<>(0))|1|1",
                   "C |CHECK_CONSTRAINT|Qty|([Qty]>(0))|1|0",
                   "C |CHECK_CONSTRAINT|NULL|([a]<[b])|0|0"}),
            Rows(s, "SELECT type, type_desc, COL_NAME(parent_object_id, parent_column_id),"
                    " definition, is_system_named, is_not_for_replication"
                    " FROM sys.check_constraints WHERE parent_object_id = OBJECT_ID('dbo.T')"
                    " ORDER BY is_system_named DESC, name"));
  EXPECT_EQ((Lines{"CK__T__Qty__"}),
            Rows(s, "SELECT LEFT(name, 12) FROM sys.check_constraints WHERE parent_column_id = 2"));
  EXPECT_EQ((Lines{"1"}), Rows(s, "SELECT COUNT(*) FROM sys.objects WHERE type = 'C'"
                                  " AND name = 'CK_T_ab' AND parent_object_id = OBJECT_ID('dbo.T')"));
  EXPECT_EQ((Lines{"CK_T_ab|C "}),
            Rows(s, "SELECT OBJECT_NAME(OBJECT_ID('CK_T_ab')), type FROM sys.objects"
                    " WHERE object_id = OBJECT_ID('dbo.CK_T_ab', 'C')"));
  EXPECT_EQ("2714: There is already an object named 'CK_T_ab' in the database.",
            Errors(s, "ALTER TABLE dbo.T ADD CONSTRAINT CK_T_ab CHECK (a > 0)"));
  EXPECT_EQ("8141: Column CHECK constraint for column 'Qty' references another column, table 'U'.",
            Errors(s, "CREATE TABLE dbo.U (Qty int CHECK (Qty > a), a int)"));
  EXPECT_EQ("207: Invalid column name 'nope'.",
            Errors(s, "ALTER TABLE dbo.T ADD CONSTRAINT CK_bad CHECK (nope > 0)"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.T DROP CONSTRAINT CK_T_ab"));
  EXPECT_EQ((Lines{"2"}), Rows(s, "SELECT COUNT(*) FROM sys.check_constraints"));
  ASSERT_EQ("", Errors(s, "INSERT dbo.T (Id, a, b) VALUES (1, 5, 1)"));  // no longer checked
}

TEST(EngineChecks, InsertAndUpdateThatBreakAConstraintFailWith547) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.T (Id int NOT NULL, Qty int CONSTRAINT CK_Qty CHECK (Qty > 0),"
                          " Status char(1) NULL, a int, b int,"
                          " CONSTRAINT CK_Status CHECK (Status IN ('A', 'B')),"
                          " CONSTRAINT CK_ab CHECK (a < b))"));
  struct Case { const char* sql; const char* error; };
  const Case cases[] = {
      {"INSERT dbo.T (Id, Qty) VALUES (1, 0)",
       "547: The INSERT statement conflicted with the CHECK constraint \"CK_Qty\". The conflict "
       "occurred in database \"QuorSample\", table \"dbo.T\", column 'Qty'."},
      {"INSERT dbo.T (Id, Status) VALUES (1, 'C')",
       "547: The INSERT statement conflicted with the CHECK constraint \"CK_Status\". The conflict "
       "occurred in database \"QuorSample\", table \"dbo.T\", column 'Status'."},
      {"INSERT dbo.T (Id, a, b) VALUES (1, 2, 1)",
       "547: The INSERT statement conflicted with the CHECK constraint \"CK_ab\". The conflict "
       "occurred in database \"QuorSample\", table \"dbo.T\"."},
      // NULL is not FALSE; letter case follows the collation.
      {"INSERT dbo.T (Id, Qty, Status, a) VALUES (1, NULL, 'a', 7)", ""},
      {"INSERT dbo.T (Id, Qty) SELECT 2, -1", "547: The INSERT statement conflicted with the CHECK "
       "constraint \"CK_Qty\". The conflict occurred in database \"QuorSample\", table \"dbo.T\", "
       "column 'Qty'."},
      {"UPDATE dbo.T SET Qty = -1 WHERE Id = 1",
       "547: The UPDATE statement conflicted with the CHECK constraint \"CK_Qty\". The conflict "
       "occurred in database \"QuorSample\", table \"dbo.T\", column 'Qty'."},
      {"UPDATE dbo.T SET b = 1",
       "547: The UPDATE statement conflicted with the CHECK constraint \"CK_ab\". The conflict "
       "occurred in database \"QuorSample\", table \"dbo.T\"."},
      {"UPDATE dbo.T SET Qty = 3", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, Errors(s, c.sql)) << c.sql;
  EXPECT_EQ((Lines{"1|3|a|7|NULL"}), Rows(s, "SELECT * FROM dbo.T"));
  // A multi-row insert is all or nothing; SQL Server adds 3621 and the batch goes on.
  RecordingSink r = Exec(s, "INSERT dbo.T (Id, Qty) VALUES (5, 1), (6, 0); SELECT COUNT(*) FROM dbo.T");
  ASSERT_EQ(1u, r.errors.size());
  EXPECT_EQ(547, r.errors[0].number);
  EXPECT_EQ(16, r.errors[0].severity);
  EXPECT_EQ((Lines{"3621 The statement has been terminated."}), r.infos);
  ASSERT_EQ(1u, r.results.size());
  EXPECT_EQ(1, r.results[0].rows.at(0).at(0).i);
}

TEST(EngineChecks, DisabledUntrustedAndRecheckedConstraints) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.T (Id int NOT NULL, Qty int)"));
  ASSERT_EQ("", Errors(s, "INSERT dbo.T VALUES (1, -5)"));
  EXPECT_EQ("547: The ALTER TABLE statement conflicted with the CHECK constraint \"CK_Qty\". The "
            "conflict occurred in database \"QuorSample\", table \"dbo.T\", column 'Qty'.",
            Errors(s, "ALTER TABLE dbo.T ADD CONSTRAINT CK_Qty CHECK (Qty > 0)"));
  EXPECT_EQ((Lines{}), Rows(s, "SELECT name FROM sys.check_constraints"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.T WITH NOCHECK ADD CONSTRAINT CK_Qty CHECK (Qty > 0)"));
  const std::string state = "SELECT is_disabled, is_not_trusted FROM sys.check_constraints";
  EXPECT_EQ((Lines{"0|1"}), Rows(s, state));
  EXPECT_EQ(547, Exec(s, "INSERT dbo.T VALUES (2, 0)").errors.at(0).number);  // enforced
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.T NOCHECK CONSTRAINT CK_Qty"));
  EXPECT_EQ((Lines{"1|1"}), Rows(s, state));
  ASSERT_EQ("", Errors(s, "INSERT dbo.T VALUES (2, 0)"));  // not enforced while disabled
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.T CHECK CONSTRAINT CK_Qty"));
  EXPECT_EQ((Lines{"0|1"}), Rows(s, state));  // enabled, still not trusted
  EXPECT_EQ(547, Exec(s, "UPDATE dbo.T SET Qty = -2 WHERE Id = 2").errors.at(0).number);
  EXPECT_EQ("547: The ALTER TABLE statement conflicted with the CHECK constraint \"CK_Qty\". The "
            "conflict occurred in database \"QuorSample\", table \"dbo.T\", column 'Qty'.",
            Errors(s, "ALTER TABLE dbo.T WITH CHECK CHECK CONSTRAINT CK_Qty"));
  ASSERT_EQ("", Errors(s, "DELETE dbo.T WHERE Qty <= 0"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.T WITH CHECK CHECK CONSTRAINT ALL"));
  EXPECT_EQ((Lines{"0|0"}), Rows(s, state));
}

TEST(EngineChecks, RollbackRestoresRowsAConstraintWouldRefuse) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.T (Id int NOT NULL, Qty int); INSERT dbo.T VALUES (1, -1)"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.T WITH NOCHECK ADD CONSTRAINT CK_Qty CHECK (Qty > 0)"));
  ASSERT_EQ("", Errors(s, "BEGIN TRAN; UPDATE dbo.T SET Qty = 5; DELETE dbo.T; ROLLBACK"));
  EXPECT_EQ((Lines{"1|-1"}), Rows(s, "SELECT * FROM dbo.T"));
}

TEST(EngineChecks, FilteredIndexesKeepTheirFilterAndUniqueOnesCountOnlyItsRows) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.P (Id int NOT NULL PRIMARY KEY, Email varchar(50),"
                          " Region char(2), Active bit, Note varchar(10))"));
  struct Case { const char* sql; const char* name; const char* definition; };
  const Case cases[] = {
      {"CREATE UNIQUE INDEX UX_Email ON dbo.P (Email) INCLUDE (Region, Note) WHERE Email IS NOT NULL",
       "UX_Email", "([Email] IS NOT NULL)"},
      {"CREATE INDEX IX_Region ON dbo.P (Region) WHERE Active = 1 AND Region IN ('EU', 'US')",
       "IX_Region", "([Active]=(1) AND ([Region]='US' OR [Region]='EU'))"},
      {"CREATE UNIQUE NONCLUSTERED INDEX UX_Note ON P (Note) WHERE Note <> 'x' WITH (ONLINE = ON)",
       "UX_Note", "([Note]<>'x')"},
      {"CREATE INDEX IX_Id ON dbo.P (Id DESC) WHERE Id>=10", "IX_Id", "([Id]>=(10))"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ("", Errors(s, c.sql)) << c.sql;
    EXPECT_EQ((Lines{std::string("1|") + c.definition}),
              Rows(s, std::string("SELECT has_filter, filter_definition FROM sys.indexes WHERE name = '") +
                          c.name + "'")) << c.sql;
  }
  EXPECT_EQ((Lines{"Email|1|0", "Region|0|1", "Note|0|1"}),
            Rows(s, "SELECT COL_NAME(ic.object_id, ic.column_id), ic.key_ordinal, ic.is_included_column"
                    " FROM sys.index_columns ic JOIN sys.indexes i ON i.object_id = ic.object_id"
                    " AND i.index_id = ic.index_id WHERE i.name = 'UX_Email' ORDER BY ic.index_column_id"));
  EXPECT_EQ((Lines{"0|NULL"}), Rows(s, "SELECT has_filter, filter_definition FROM sys.indexes"
                                       " WHERE is_primary_key = 1"));
  // Rows outside the filter may repeat the key; rows inside may not (letter case ignored).
  ASSERT_EQ("", Errors(s, "INSERT dbo.P VALUES (1, NULL, 'EU', 1, 'x'), (2, NULL, 'EU', 1, 'x'),"
                          " (3, 'a@b', 'US', 0, 'y')"));
  EXPECT_EQ("2601: Cannot insert duplicate key row in object 'dbo.P' with unique index 'UX_Email'."
            " The duplicate key value is (A@B).",
            Errors(s, "INSERT dbo.P VALUES (4, 'A@B', 'US', 0, 'z')"));
  EXPECT_EQ("2601: Cannot insert duplicate key row in object 'dbo.P' with unique index 'UX_Note'."
            " The duplicate key value is (Y).",
            Errors(s, "INSERT dbo.P VALUES (5, 'c', 'US', 0, 'Y')"));
  EXPECT_EQ((Lines{"3"}), Rows(s, "SELECT COUNT(*) FROM dbo.P"));
  // A unique filtered index is no key a foreign key can reference.
  EXPECT_EQ(1776, Exec(s, "CREATE TABLE dbo.R (e varchar(50) REFERENCES dbo.P (Email))").errors.at(0).number);
}

TEST(EngineChecks, ComputedColumnsAreComputedAndListed) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.L (Id int NOT NULL, Qty int NOT NULL, Price money NOT NULL,"
                          " Total AS (Qty * Price) PERSISTED, Twice AS Qty * 2, Label AS (upper(Name)),"
                          " Name varchar(10), CONSTRAINT CK_L_Total CHECK (Total < 1000))"));
  ASSERT_EQ("", Errors(s, "INSERT dbo.L (Id, Qty, Price, Name) VALUES (1, 3, 2.5, 'ab')"));
  ASSERT_EQ("", Errors(s, "INSERT dbo.L VALUES (2, 4, 10, 'cd')"));  // no list: computed ones left out
  EXPECT_EQ((Lines{"1|3|2.5000|7.5000|6|AB|ab", "2|4|10.0000|40.0000|8|CD|cd"}),
            Rows(s, "SELECT * FROM dbo.L ORDER BY Id"));
  EXPECT_EQ((Lines{"2"}), Rows(s, "SELECT Id FROM dbo.L WHERE Total > 10"));
  EXPECT_EQ("271: The column \"Total\" cannot be modified because it is either a computed column or "
            "is the result of a UNION operator.",
            Errors(s, "INSERT dbo.L (Id, Qty, Price, Total) VALUES (3, 1, 1, 1)"));
  EXPECT_EQ("271: The column \"Twice\" cannot be modified because it is either a computed column or "
            "is the result of a UNION operator.",
            Errors(s, "UPDATE dbo.L SET Twice = 1"));
  // A CHECK reads the computed value.
  EXPECT_EQ(547, Exec(s, "UPDATE dbo.L SET Qty = 500 WHERE Id = 2").errors.at(0).number);
  EXPECT_EQ((Lines{"Total|([Qty]*[Price])|1|1|60|0", "Twice|([Qty]*(2))|0|1|56|0",
                   "Label|(upper([Name]))|0|1|167|1"}),
            Rows(s, "SELECT name, definition, is_persisted, is_computed, system_type_id,"
                    " uses_database_collation FROM sys.computed_columns"
                    " WHERE object_id = OBJECT_ID('dbo.L') ORDER BY column_id"));
  EXPECT_EQ((Lines{"Id|0", "Qty|0", "Price|0", "Total|1", "Twice|1", "Label|1", "Name|0"}),
            Rows(s, "SELECT name, is_computed FROM sys.columns WHERE object_id = OBJECT_ID('dbo.L')"
                    " ORDER BY column_id"));
  EXPECT_EQ((Lines{"1|0"}), Rows(s, "SELECT COLUMNPROPERTY(OBJECT_ID('dbo.L'), 'Total', 'IsComputed'),"
                                    " COLUMNPROPERTY(OBJECT_ID('dbo.L'), 'Qty', 'IsComputed')"));
}

TEST(EngineChecks, ViewsAreListedWithTheirTextAndSelectable) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.T (Id int NOT NULL, Active bit)"
                          " INSERT dbo.T VALUES (1, 1), (2, 0), (3, 1)"));
  const std::string text = "CREATE VIEW dbo.V\nAS\n  SELECT Id FROM dbo.T WHERE Active = 1 -- kept\n";
  ASSERT_EQ("", Errors(s, "-- before\n" + text + ";"));
  EXPECT_EQ((Lines{"1", "3"}), Rows(s, "SELECT Id FROM dbo.V ORDER BY Id"));
  // The definition runs from CREATE to the statement's last token, as written.
  EXPECT_EQ((Lines{"V|CREATE VIEW dbo.V\nAS\n  SELECT Id FROM dbo.T WHERE Active = 1|1|1|0"}),
            Rows(s, "SELECT v.name, m.definition, m.uses_ansi_nulls, m.uses_quoted_identifier,"
                    " m.is_schema_bound FROM sys.views v JOIN sys.sql_modules m"
                    " ON m.object_id = v.object_id"));
  EXPECT_EQ((Lines{"T|BASE TABLE", "V|VIEW"}),
            Rows(s, "SELECT TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_NAME"));
  EXPECT_EQ((Lines{"0|1|1|0"}),
            Rows(s, "SELECT OBJECTPROPERTY(OBJECT_ID('dbo.V'), N'IsUserTable'),"
                    " OBJECTPROPERTY(OBJECT_ID('dbo.V'), N'IsView'),"
                    " OBJECTPROPERTY(OBJECT_ID('dbo.T'), N'IsUserTable'),"
                    " OBJECTPROPERTY(OBJECT_ID('dbo.T'), N'IsView')"));
  ASSERT_EQ("", Errors(s, "DROP VIEW dbo.V"));
  EXPECT_EQ((Lines{"0"}), Rows(s, "SELECT COUNT(*) FROM sys.sql_modules"));
}

TEST(EngineChecks, DecimalArithmeticCastKeepsItsDigits) {
  Engine engine;
  Session s(engine);
  struct Case { const char* expr; const char* value; };
  const Case cases[] = {
      {"CAST(1 * 1.2345 AS decimal(18, 4))", "1.2345"},
      {"CAST(-1 / 3.0 AS decimal(18, 4))", "-0.3333"},
      {"CAST(2 / 3.0 AS decimal(18, 2))", "0.67"},
      {"CAST(1.5 * 1.5 AS decimal(10, 1))", "2.3"},
      {"CAST(10 - 0.125 AS numeric(6, 3))", "9.875"},
      {"CONVERT(decimal(9, 3), 7 * 0.001)", "0.007"},
      {"CAST(CAST(2.5 AS money) * 3 AS decimal(9, 2))", "7.50"},
  };
  for (const Case& c : cases)
    EXPECT_EQ((Lines{c.value}), Rows(s, std::string("SELECT ") + c.expr)) << c.expr;
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.N (a decimal(9, 4), b int)"
                          " INSERT dbo.N VALUES (1.2345, 3)"));
  EXPECT_EQ((Lines{"3.7035|-0.4115"}),
            Rows(s, "SELECT CAST(a * b AS decimal(18, 4)), CAST(-a / b AS decimal(18, 4)) FROM dbo.N"));
}

TEST(EngineChecks, FixtureLoadsWithEveryConstructAndRowsThatBreakTheUntrustedOnes) {
  std::string log;
  auto engine = LoadedEngine({ENGINE_FIXTURES_DIR "/checks.sql"}, &log);
  EXPECT_EQ("", log);
  Session s(*engine);
  EXPECT_EQ((Lines{"CK_Orders_Qty|0|1", "CK_Orders_ShipDate|1|1"}),
            Rows(s, "SELECT name, is_disabled, is_not_trusted FROM sys.check_constraints"
                    " WHERE is_disabled = 1 OR is_not_trusted = 1 ORDER BY name"));
  EXPECT_EQ((Lines{"FK_Orders_Products|0|1", "FK_Products_Categories|1|1"}),
            Rows(s, "SELECT name, is_disabled, is_not_trusted FROM sys.foreign_keys ORDER BY name"));
  EXPECT_EQ((Lines{"2|99|-5", "3|2|1"}),
            Rows(s, "SELECT OrderId, ProductId, Qty FROM dbo.Orders WHERE Qty <= 0 OR ShipDate < OrderDate"
                    " OR ProductId NOT IN (SELECT ProductId FROM dbo.Products) ORDER BY OrderId"));
  EXPECT_EQ((Lines{"UX_Products_Sku|1|1|([Sku] IS NOT NULL)"}),
            Rows(s, "SELECT name, is_unique, has_filter, filter_definition FROM sys.indexes"
                    " WHERE has_filter = 1"));
  EXPECT_EQ((Lines{"1|Hammer|125.0000|Tools", "4|Shovel|15.0000|NULL"}),
            Rows(s, "SELECT * FROM dbo.ProductTotals WHERE ProductId IN (1, 4) ORDER BY ProductId"));
  EXPECT_EQ((Lines{"Categories|Created|(getdate())", "Categories|RowGuid|(newid())",
                   "Orders|OrderDate|(getdate())", "Products|AddedUtc|(getutcdate())",
                   "Products|Changed|(getdate())", "Products|Discount|((0))",
                   "Products|Stamp|(sysdatetime())", "Products|Status|('A')"}),
            Rows(s, "SELECT OBJECT_NAME(parent_object_id), COL_NAME(parent_object_id, parent_column_id),"
                    " definition FROM sys.default_constraints ORDER BY 1, 2"));
  EXPECT_EQ((Lines{"0"}), Rows(s, "SELECT COUNT(*) FROM dbo.Products WHERE Stamp IS NULL OR AddedUtc IS NULL"
                                  " OR Changed IS NULL"));
}

}  // namespace
