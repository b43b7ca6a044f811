// Keys, indexes and defaults as install scripts declare them, read back through the catalog
// views (sys.* and INFORMATION_SCHEMA) with the queries a client of SQL Server sends, and the
// errors SQL Server gives when a declaration or a row breaks them.
#include <gtest/gtest.h>

#include "tests/testserver/engine_recording_sink.h"

using namespace enginetest;
using testserver::Engine;
using testserver::Session;

namespace {

using Lines = std::vector<std::string>;

TEST(EngineCatalog, ColumnNullabilityIdentityAndTypes) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.T (a int NOT NULL, b int NULL, c nvarchar(20),"
                       " d bigint IDENTITY(10, 5) PRIMARY KEY, e decimal(12,3) NOT NULL,"
                       " f varchar(max), g datetime2(3), h bit NOT NULL)"));
  EXPECT_EQ((Lines{"1|a|0|0|56|4|10|0", "2|b|1|0|56|4|10|0", "3|c|1|0|231|40|0|0",
                   "4|d|0|1|127|8|19|0", "5|e|0|0|106|9|12|3", "6|f|1|0|167|-1|0|0",
                   "7|g|1|0|42|7|23|3", "8|h|0|0|104|1|1|0"}),
            Rows(s, "SELECT c.column_id, c.name, c.is_nullable, c.is_identity, c.system_type_id,"
                    " c.max_length, c.precision, c.scale FROM sys.columns AS c"
                    " WHERE c.object_id = OBJECT_ID(N'[dbo].[T]') ORDER BY c.column_id"));
  EXPECT_EQ((Lines{"a|NO", "b|YES", "c|YES", "d|NO", "e|NO", "f|YES", "g|YES", "h|NO"}),
            Rows(s, "SELECT COLUMN_NAME, IS_NULLABLE FROM INFORMATION_SCHEMA.COLUMNS"
                    " WHERE TABLE_NAME = 'T' ORDER BY ORDINAL_POSITION"));
  EXPECT_EQ((Lines{"d|10|5|NULL|10|5"}),
            Rows(s, "SELECT name, seed_value, increment_value, last_value,"
                    " CAST(seed_value AS bigint), CAST(increment_value AS int)"
                    " FROM sys.identity_columns WHERE object_id = OBJECT_ID('dbo.T')"));
  ASSERT_EQ("", Errors(s, "INSERT dbo.T (a, e, h) VALUES (1, 1, 0); INSERT dbo.T (a, e, h) VALUES (2, 2, 1)"));
  EXPECT_EQ((Lines{"15"}), Rows(s, "SELECT CAST(last_value AS int) FROM sys.identity_columns"
                                   " WHERE object_id = OBJECT_ID('dbo.T')"));
  EXPECT_EQ((Lines{"1|0|1|NULL|a|d|NULL"}),
            Rows(s, "SELECT COLUMNPROPERTY(OBJECT_ID('dbo.T'), 'd', 'IsIdentity'),"
                    " COLUMNPROPERTY(OBJECT_ID('dbo.T'), 'a', 'IsIdentity'),"
                    " COLUMNPROPERTY(OBJECT_ID('dbo.T'), 'B', 'AllowsNull'),"
                    " COLUMNPROPERTY(OBJECT_ID('dbo.T'), 'none', 'IsIdentity'),"
                    " COL_NAME(OBJECT_ID('dbo.T'), 1), COL_NAME(OBJECT_ID('dbo.T'), 4),"
                    " COL_NAME(OBJECT_ID('dbo.T'), 9)"));
  // NOT NULL holds for UPDATE too.
  EXPECT_EQ(515, Exec(s, "UPDATE dbo.T SET a = NULL").errors.at(0).number);
}

// Each default as declared and the text sys.default_constraints keeps for it.
TEST(EngineCatalog, DefaultDefinitionsAsSqlServerKeepsThem) {
  struct Case { const char* type; const char* declared; const char* definition; const char* value; };
  const Case cases[] = {
      {"int", "0", "((0))", "0"},
      {"int", "(0)", "((0))", "0"},
      {"int", "((0))", "((0))", "0"},
      {"int", "-1", "((-1))", "-1"},
      {"decimal(6,2)", "1.5", "((1.5))", "1.50"},
      {"decimal(6,2)", "(-0.25)", "((-0.25))", "-0.25"},
      {"varchar(10)", "'abc'", "('abc')", "abc"},
      {"varchar(10)", "('it''s')", "('it''s')", "it's"},
      {"nvarchar(10)", "N'Grüße'", "(N'Grüße')", "Grüße"},
      {"nvarchar(10)", "''", "('')", ""},
      {"int", "NULL", "(NULL)", "NULL"},
      {"bit", "CAST(1 AS bit)", "(CONVERT([bit],(1)))", "1"},
      {"int", "(1+2)", "((1)+(2))", "3"},
  };
  for (const Case& c : cases) {
    Engine engine;
    Session s(engine);
    std::string ddl = std::string("CREATE TABLE dbo.D (id int NOT NULL, v ") + c.type +
                      " NULL CONSTRAINT DF_v DEFAULT " + c.declared + ")";
    ASSERT_EQ("", Errors(s, ddl)) << ddl;
    EXPECT_EQ((Lines{std::string("DF_v|v|") + c.definition + "|0"}),
              Rows(s, "SELECT dc.name, COL_NAME(dc.parent_object_id, dc.parent_column_id),"
                      " dc.definition, dc.is_system_named FROM sys.default_constraints AS dc"
                      " WHERE dc.parent_object_id = OBJECT_ID(N'[dbo].[D]')")) << ddl;
    EXPECT_EQ((Lines{std::string(c.definition)}),
              Rows(s, "SELECT COLUMN_DEFAULT FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME = 'v'"))
        << ddl;
    ASSERT_EQ("", Errors(s, "INSERT dbo.D (id) VALUES (1)")) << ddl;
    EXPECT_EQ((Lines{c.value}), Rows(s, "SELECT v FROM dbo.D")) << ddl;
  }
  // Functions are kept in lower case with their parentheses; the value is computed per row.
  const Case functions[] = {
      {"datetime", "(getdate())", "(getdate())", ""},
      {"datetime", "GETDATE()", "(getdate())", ""},
      {"datetime", "CURRENT_TIMESTAMP", "(getdate())", ""},
      {"uniqueidentifier", "NEWID()", "(newid())", ""},
      {"datetime2", "(sysdatetime())", "(sysdatetime())", ""},
  };
  for (const Case& c : functions) {
    Engine engine;
    Session s(engine);
    ASSERT_EQ("", Errors(s, std::string("CREATE TABLE D (id int, v ") + c.type + " DEFAULT " + c.declared + ")"));
    EXPECT_EQ((Lines{std::string(c.definition) + "|1"}),
              Rows(s, "SELECT definition, is_system_named FROM sys.default_constraints"));
    ASSERT_EQ("", Errors(s, "INSERT D (id) VALUES (1)"));
    EXPECT_EQ((Lines{"1"}), Rows(s, "SELECT COUNT(*) FROM D WHERE v IS NOT NULL"));
  }
}

TEST(EngineCatalog, DefaultAddedByAlterTableIsUsedAndDropped) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE TABLE t (id int NOT NULL, qty int NOT NULL, note varchar(5))"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE t ADD CONSTRAINT DF_qty DEFAULT ((1)) FOR qty"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.t ADD DEFAULT 'n/a' FOR note"));
  ASSERT_EQ("", Errors(s, "INSERT t (id) VALUES (7)"));
  EXPECT_EQ((Lines{"7|1|n/a"}), Rows(s, "SELECT * FROM t"));
  EXPECT_EQ((Lines{"DF_qty|((1))|0", "note|('n/a')|1"}),
            Rows(s, "SELECT CASE WHEN is_system_named = 1 THEN COL_NAME(parent_object_id,"
                    " parent_column_id) ELSE name END, definition, is_system_named"
                    " FROM sys.default_constraints ORDER BY 1"));
  // sys.columns points at the default's object.
  EXPECT_EQ((Lines{"qty"}), Rows(s, "SELECT c.name FROM sys.columns c JOIN sys.default_constraints d"
                                    " ON d.object_id = c.default_object_id WHERE d.name = 'DF_qty'"));
  EXPECT_EQ("1781: Column already has a DEFAULT bound to it.",
            Errors(s, "ALTER TABLE t ADD CONSTRAINT DF_again DEFAULT 2 FOR qty"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE t DROP CONSTRAINT DF_qty"));
  EXPECT_NE("", Errors(s, "INSERT t (id) VALUES (8)"));  // qty is NOT NULL without its default
  EXPECT_EQ((Lines{"1"}), Rows(s, "SELECT COUNT(*) FROM sys.default_constraints"));
}

TEST(EngineCatalog, KeysAndIndexesInEveryForm) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s,
      "CREATE TABLE dbo.P (a int NOT NULL, b int NOT NULL, c varchar(10) NOT NULL, d int NULL,"
      " e int NULL UNIQUE, CONSTRAINT PK_P PRIMARY KEY NONCLUSTERED (a, b DESC),"
      " CONSTRAINT UQ_P_c UNIQUE CLUSTERED (c))"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.P ADD CONSTRAINT UQ_P_d UNIQUE (d DESC)"));
  ASSERT_EQ("", Errors(s, "CREATE INDEX IX_P_bd ON dbo.P (b ASC, d DESC) INCLUDE (e)"));
  ASSERT_EQ("", Errors(s, "CREATE UNIQUE NONCLUSTERED INDEX UX_P_e ON P (e) WHERE e IS NOT NULL"));
  // The clustered UNIQUE constraint takes index_id 1; the others follow in declaration order
  // (column constraints first, as they come first in the statement).
  EXPECT_EQ((Lines{"1|UQ_P_c|1|CLUSTERED|1|0|1|0",
                   "2|<system>|2|NONCLUSTERED|1|0|1|0",
                   "3|PK_P|2|NONCLUSTERED|1|1|0|0",
                   "4|UQ_P_d|2|NONCLUSTERED|1|0|1|0",
                   "5|IX_P_bd|2|NONCLUSTERED|0|0|0|0",
                   "6|UX_P_e|2|NONCLUSTERED|1|0|0|1"}),
            Rows(s, "SELECT index_id, CASE WHEN name LIKE 'UQ[_][_]%' THEN '<system>' ELSE name END,"
                    " type, type_desc, is_unique, is_primary_key, is_unique_constraint, has_filter"
                    " FROM sys.indexes WHERE object_id = OBJECT_ID('dbo.P') ORDER BY index_id"));
  EXPECT_EQ((Lines{"([e] IS NOT NULL)"}),
            Rows(s, "SELECT filter_definition FROM sys.indexes WHERE name = 'UX_P_e'"));
  EXPECT_EQ((Lines{"IX_P_bd|1|1|b|0|0", "IX_P_bd|2|2|d|1|0", "IX_P_bd|3|0|e|0|1",
                   "PK_P|1|1|a|0|0", "PK_P|2|2|b|1|0"}),
            Rows(s, "SELECT i.name, ic.index_column_id, ic.key_ordinal, COL_NAME(ic.object_id,"
                    " ic.column_id), ic.is_descending_key, ic.is_included_column FROM sys.indexes i"
                    " JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id ="
                    " i.index_id WHERE i.name IN ('PK_P', 'IX_P_bd') ORDER BY i.name, ic.index_column_id"));
  // The key constraints and their backing indexes share names and ids.
  EXPECT_EQ((Lines{"PK_P|PK|PRIMARY_KEY_CONSTRAINT|3|0", "UQ_P_c|UQ|UNIQUE_CONSTRAINT|1|0",
                   "UQ_P_d|UQ|UNIQUE_CONSTRAINT|4|0", "<system>|UQ|UNIQUE_CONSTRAINT|2|1"}),
            Rows(s, "SELECT CASE WHEN kc.is_system_named = 1 THEN '<system>' ELSE kc.name END,"
                    " kc.type, kc.type_desc, i.index_id, kc.is_system_named"
                    " FROM sys.key_constraints kc JOIN sys.indexes i ON i.object_id ="
                    " kc.parent_object_id AND i.index_id = kc.unique_index_id AND i.name = kc.name"
                    " ORDER BY kc.is_system_named, kc.name"));
  // DROP INDEX takes indexes made by CREATE INDEX, not those of key constraints.
  EXPECT_EQ("3723: An explicit DROP INDEX is not allowed on index 'dbo.P.PK_P'. It is being used "
            "for PRIMARY KEY constraint enforcement.", Errors(s, "DROP INDEX PK_P ON dbo.P"));
  ASSERT_EQ("", Errors(s, "DROP INDEX IX_P_bd ON dbo.P"));
  ASSERT_EQ("", Errors(s, "DROP INDEX P.UX_P_e"));
  ASSERT_EQ("", Errors(s, "DROP INDEX IF EXISTS IX_P_bd ON dbo.P"));
  EXPECT_EQ("3701: Cannot drop the index 'dbo.P.IX_P_bd', because it does not exist or you do not "
            "have permission.", Errors(s, "DROP INDEX IX_P_bd ON dbo.P"));
  EXPECT_EQ((Lines{"4|0"}), Rows(s, "SELECT (SELECT COUNT(*) FROM sys.indexes WHERE object_id ="
                                    " OBJECT_ID('dbo.P')), (SELECT COUNT(*) FROM sys.index_columns"
                                    " WHERE index_id > 4 AND object_id = OBJECT_ID('dbo.P'))"));
  // A table without a clustered index is a heap: index_id 0 without a name.
  ASSERT_EQ("", Errors(s, "CREATE TABLE H (x int NOT NULL PRIMARY KEY NONCLUSTERED, y int)"));
  EXPECT_EQ((Lines{"0|NULL|0|HEAP", "2|<pk>|2|NONCLUSTERED"}),
            Rows(s, "SELECT index_id, CASE WHEN is_primary_key = 1 THEN '<pk>' ELSE name END, type,"
                    " type_desc FROM sys.indexes WHERE object_id = OBJECT_ID('H') ORDER BY index_id"));
  ASSERT_EQ("", Errors(s, "CREATE TABLE H2 (x int NOT NULL UNIQUE)"));
  EXPECT_EQ((Lines{"1|0|1"}), Rows(s, "SELECT OBJECTPROPERTY(OBJECT_ID('H'), 'TableHasPrimaryKey'),"
                                      " OBJECTPROPERTY(OBJECT_ID('H2'), 'TableHasPrimaryKey'),"
                                      " OBJECTPROPERTY(OBJECT_ID('H2'), 'SchemaId')"));
  ASSERT_EQ("", Errors(s, "CREATE CLUSTERED INDEX CX_H ON H (y DESC)"));
  EXPECT_EQ((Lines{"1|CX_H", "2|<pk>"}),
            Rows(s, "SELECT index_id, CASE WHEN is_primary_key = 1 THEN '<pk>' ELSE name END"
                    " FROM sys.indexes WHERE object_id = OBJECT_ID('H') ORDER BY index_id"));
}

TEST(EngineCatalog, ForeignKeysInEveryForm) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE SCHEMA other"));
  ASSERT_EQ("", Errors(s, "CREATE TABLE dbo.Parent (id int NOT NULL PRIMARY KEY, k1 int NOT NULL,"
                       " k2 int NOT NULL, CONSTRAINT UQ_Parent UNIQUE (k1, k2))"));
  ASSERT_EQ("", Errors(s,
      "CREATE TABLE other.Child (id int NOT NULL PRIMARY KEY,"
      " p1 int NULL REFERENCES dbo.Parent (id),"
      " p2 int NULL CONSTRAINT FK_p2 FOREIGN KEY REFERENCES dbo.Parent ON DELETE SET NULL,"
      " k1 int NULL, k2 int NULL, up int NULL CONSTRAINT FK_up REFERENCES other.Child,"
      " CONSTRAINT FK_k FOREIGN KEY (k2, k1) REFERENCES dbo.Parent (k2, k1)"
      "   ON DELETE CASCADE ON UPDATE SET DEFAULT)"));
  EXPECT_EQ((Lines{"<system>|1|p1|dbo|Parent|id|0|NO_ACTION|0|NO_ACTION|0|0|1",
                   "FK_k|1|k2|dbo|Parent|k2|1|CASCADE|3|SET_DEFAULT|0|0|2",
                   "FK_k|2|k1|dbo|Parent|k1|1|CASCADE|3|SET_DEFAULT|0|0|2",
                   "FK_p2|1|p2|dbo|Parent|id|2|SET_NULL|0|NO_ACTION|0|0|1",
                   "FK_up|1|up|other|Child|id|0|NO_ACTION|0|NO_ACTION|0|0|1"}),
            Rows(s, "SELECT CASE WHEN fk.is_system_named = 1 THEN '<system>' ELSE fk.name END,"
                    " fkc.constraint_column_id, COL_NAME(fkc.parent_object_id, fkc.parent_column_id),"
                    " OBJECT_SCHEMA_NAME(fkc.referenced_object_id), OBJECT_NAME(fkc.referenced_object_id),"
                    " COL_NAME(fkc.referenced_object_id, fkc.referenced_column_id),"
                    " fk.delete_referential_action, fk.delete_referential_action_desc,"
                    " fk.update_referential_action, fk.update_referential_action_desc,"
                    " fk.is_disabled, fk.is_not_trusted, fk.key_index_id"
                    " FROM sys.foreign_keys AS fk JOIN sys.foreign_key_columns AS fkc"
                    " ON fkc.constraint_object_id = fk.object_id"
                    " WHERE fk.parent_object_id = OBJECT_ID(N'[other].[Child]')"
                    " ORDER BY fk.is_system_named DESC, fk.name, fkc.constraint_column_id"));
  // NOCHECK disables (and the keys are no longer trusted): rows that break them go in.
  ASSERT_EQ("", Errors(s, "ALTER TABLE other.Child NOCHECK CONSTRAINT ALL"));
  EXPECT_EQ((Lines{"4|4"}), Rows(s, "SELECT SUM(CAST(is_disabled AS int)), SUM(CAST(is_not_trusted AS int))"
                                    " FROM sys.foreign_keys"));
  ASSERT_EQ("", Errors(s, "INSERT dbo.Parent VALUES (1, 10, 20); INSERT other.Child (id, p1) VALUES (1, 2);"
                       " INSERT other.Child (id, p1) VALUES (5, 1)"));
  // WITH CHECK (the default) checks the rows; WITH NOCHECK adds the key untrusted.
  EXPECT_EQ("547: The ALTER TABLE statement conflicted with the FOREIGN KEY constraint \"FK_late\". "
            "The conflict occurred in database \"QuorSample\", table \"dbo.Parent\", column 'id'.",
            Errors(s, "ALTER TABLE other.Child ADD CONSTRAINT FK_late FOREIGN KEY (id) REFERENCES dbo.Parent (id)"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE other.Child WITH NOCHECK ADD CONSTRAINT FK_late FOREIGN KEY (id)"
                       " REFERENCES dbo.Parent (id) ON UPDATE CASCADE"));
  EXPECT_EQ((Lines{"FK_late|1|id|dbo|Parent|id|0|NO_ACTION|1|CASCADE|0|1|1"}),
            Rows(s, "SELECT fk.name, fkc.constraint_column_id, COL_NAME(fkc.parent_object_id, fkc.parent_column_id),"
                    " OBJECT_SCHEMA_NAME(fkc.referenced_object_id), OBJECT_NAME(fkc.referenced_object_id),"
                    " COL_NAME(fkc.referenced_object_id, fkc.referenced_column_id),"
                    " fk.delete_referential_action, fk.delete_referential_action_desc,"
                    " fk.update_referential_action, fk.update_referential_action_desc,"
                    " fk.is_disabled, fk.is_not_trusted, fk.key_index_id"
                    " FROM sys.foreign_keys AS fk JOIN sys.foreign_key_columns AS fkc"
                    " ON fkc.constraint_object_id = fk.object_id WHERE fk.name = 'FK_late'"));
  // CHECK enables without trust; WITH CHECK CHECK checks the rows and trusts.
  ASSERT_EQ("", Errors(s, "ALTER TABLE other.Child CHECK CONSTRAINT FK_up, FK_p2"));
  EXPECT_EQ((Lines{"FK_p2|0|1", "FK_up|0|1"}),
            Rows(s, "SELECT name, is_disabled, is_not_trusted FROM sys.foreign_keys"
                    " WHERE name IN ('FK_up', 'FK_p2') ORDER BY name"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE other.Child WITH CHECK CHECK CONSTRAINT FK_up"));
  EXPECT_EQ((Lines{"0|0"}), Rows(s, "SELECT is_disabled, is_not_trusted FROM sys.foreign_keys WHERE name = 'FK_up'"));
  EXPECT_NE("", Errors(s, "ALTER TABLE other.Child WITH CHECK CHECK CONSTRAINT ALL"));  // p1 = 2 has no parent
  // A referenced table cannot be dropped or truncated; a referenced key cannot be dropped.
  EXPECT_EQ("3726: Could not drop object 'dbo.Parent' because it is referenced by a FOREIGN KEY constraint.",
            Errors(s, "DROP TABLE dbo.Parent"));
  EXPECT_EQ("4712: Cannot truncate table 'dbo.Parent' because it is being referenced by a FOREIGN KEY constraint.",
            Errors(s, "TRUNCATE TABLE dbo.Parent"));
  EXPECT_EQ("3725: The constraint 'UQ_Parent' is being referenced by table 'Child', foreign key constraint 'FK_k'.",
            Errors(s, "ALTER TABLE dbo.Parent DROP CONSTRAINT UQ_Parent"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE other.Child DROP CONSTRAINT FK_k"));
  ASSERT_EQ("", Errors(s, "ALTER TABLE dbo.Parent DROP CONSTRAINT UQ_Parent"));
  // Dropping the child (self-reference included) frees the parent and removes all its rows.
  std::string child = Rows(s, "SELECT OBJECT_ID('other.Child')").at(0);
  ASSERT_EQ("", Errors(s, "DROP TABLE other.Child"));
  struct Where { const char* view; const char* column; };
  for (const Where& w : {Where{"sys.objects", "object_id"}, Where{"sys.objects", "parent_object_id"},
                         Where{"sys.tables", "object_id"}, Where{"sys.columns", "object_id"},
                         Where{"sys.indexes", "object_id"}, Where{"sys.index_columns", "object_id"},
                         Where{"sys.key_constraints", "parent_object_id"},
                         Where{"sys.foreign_keys", "parent_object_id"},
                         Where{"sys.foreign_key_columns", "parent_object_id"},
                         Where{"sys.default_constraints", "parent_object_id"}})
    EXPECT_EQ((Lines{"0"}), Rows(s, std::string("SELECT COUNT(*) FROM ") + w.view + " WHERE " +
                                        w.column + " = " + child)) << w.view;
  EXPECT_EQ((Lines{"0|0"}), Rows(s, "SELECT (SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE"
                                    " TABLE_NAME = 'Child'), (SELECT COUNT(*) FROM"
                                    " INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'Child')"));
  ASSERT_EQ("", Errors(s, "DROP TABLE dbo.Parent"));
}

TEST(EngineCatalog, ObjectIdsAgreeAcrossViewsAndFunctions) {
  Engine engine;
  Session s(engine);
  ASSERT_EQ("", Errors(s, "CREATE SCHEMA [my schema]"));
  ASSERT_EQ("", Errors(s, "CREATE TABLE [my schema].[A b] (id int NOT NULL CONSTRAINT [PK A] PRIMARY KEY,"
                       " v int CONSTRAINT DF_A DEFAULT 0, r int CONSTRAINT FK_A REFERENCES [my schema].[A b])"));
  ASSERT_EQ("", Errors(s, "CREATE VIEW dbo.V AS SELECT id FROM [my schema].[A b]"));
  EXPECT_EQ((Lines{"A b|U |USER_TABLE|my schema|0", "DF_A|D |DEFAULT_CONSTRAINT|my schema|1",
                   "FK_A|F |FOREIGN_KEY_CONSTRAINT|my schema|1", "PK A|PK|PRIMARY_KEY_CONSTRAINT|my schema|1",
                   "V|V |VIEW|dbo|0"}),
            Rows(s, "SELECT o.name, o.type, o.type_desc, s.name, CASE WHEN o.parent_object_id ="
                    " OBJECT_ID(N'[my schema].[A b]') THEN 1 ELSE 0 END FROM sys.objects o"
                    " JOIN sys.schemas s ON s.schema_id = o.schema_id ORDER BY o.name"));
  // OBJECT_ID finds constraints too (and honours the type); names come back from the ids.
  EXPECT_EQ((Lines{"PK A|my schema|DF_A|A b|1|1"}),
            Rows(s, "SELECT OBJECT_NAME(OBJECT_ID(N'[my schema].[PK A]')),"
                    " OBJECT_SCHEMA_NAME(OBJECT_ID(N'[my schema].[PK A]')),"
                    " OBJECT_NAME(OBJECT_ID('[my schema].DF_A', 'D')),"
                    " OBJECT_NAME(OBJECT_ID('[my schema].[A b]', 'U')),"
                    " CASE WHEN OBJECT_ID('[my schema].[A b]', 'V') IS NULL THEN 1 ELSE 0 END,"
                    " CASE WHEN OBJECT_ID(N'[dbo].[PK A]') IS NULL THEN 1 ELSE 0 END"));
  EXPECT_EQ((Lines{"dbo|1", "guest|2", "INFORMATION_SCHEMA|3", "sys|4", "my schema|5"}),
            Rows(s, "SELECT name, schema_id FROM sys.schemas WHERE schema_id < 16384 ORDER BY schema_id"));
  EXPECT_EQ((Lines{"my schema|dbo|5|1|NULL"}),
            Rows(s, "SELECT SCHEMA_NAME(5), SCHEMA_NAME(), SCHEMA_ID(N'My Schema'), SCHEMA_ID(),"
                    " SCHEMA_ID('none')"));
  EXPECT_EQ((Lines{"1"}),
            Rows(s, "SELECT COUNT(*) FROM sys.tables t JOIN sys.columns c ON c.object_id = t.object_id"
                    " JOIN sys.key_constraints k ON k.parent_object_id = t.object_id"
                    " JOIN sys.default_constraints d ON d.parent_object_id = t.object_id AND"
                    " d.object_id = c.default_object_id JOIN sys.foreign_keys f ON"
                    " f.parent_object_id = t.object_id AND f.referenced_object_id = t.object_id"
                    " WHERE t.is_ms_shipped = 0"));
  // Views list their columns, no indexes.
  EXPECT_EQ((Lines{"1|0"}), Rows(s, "SELECT (SELECT COUNT(*) FROM sys.columns WHERE object_id = OBJECT_ID('dbo.V')),"
                                    " (SELECT COUNT(*) FROM sys.indexes WHERE object_id = OBJECT_ID('dbo.V'))"));
}

// Each statement after the same setup, and the error SQL Server gives for it.
TEST(EngineCatalog, DeclarationsAndRowsThatBreakKeysAreRefused) {
  const char* setup =
      "CREATE TABLE dbo.K (id int NOT NULL CONSTRAINT PK_K PRIMARY KEY, code varchar(5) NOT NULL,"
      " n int NULL, m int NULL, big varchar(max) NULL, CONSTRAINT UQ_K_code UNIQUE (code));"
      "CREATE UNIQUE INDEX UX_K_n ON dbo.K (n);"
      "INSERT dbo.K VALUES (1, 'a', 1, 1, NULL); INSERT dbo.K VALUES (2, 'b', 2, 2, NULL)";
  struct Case { const char* sql; const char* error; };
  const Case cases[] = {
      {"INSERT dbo.K VALUES (1, 'c', 3, 3, NULL)",
       "2627: Violation of PRIMARY KEY constraint 'PK_K'. Cannot insert duplicate key in object "
       "'dbo.K'. The duplicate key value is (1)."},
      {"INSERT dbo.K VALUES (3, 'A ', 3, 3, NULL)",  // the collation ignores case and trailing blanks
       "2627: Violation of UNIQUE KEY constraint 'UQ_K_code'. Cannot insert duplicate key in object "
       "'dbo.K'. The duplicate key value is (A )."},
      {"INSERT dbo.K VALUES (3, 'c', 2, 3, NULL)",
       "2601: Cannot insert duplicate key row in object 'dbo.K' with unique index 'UX_K_n'. The "
       "duplicate key value is (2)."},
      {"UPDATE dbo.K SET id = 1",
       "2627: Violation of PRIMARY KEY constraint 'PK_K'. Cannot insert duplicate key in object 'dbo.K'."},
      {"ALTER TABLE dbo.K ADD CONSTRAINT PK_again PRIMARY KEY (code)",
       "8110: Cannot add multiple PRIMARY KEY constraints to table 'K'."},
      {"ALTER TABLE dbo.K ADD CONSTRAINT UQ_K_code UNIQUE (n)",
       "2714: There is already an object named 'UQ_K_code' in the database."},
      {"CREATE TABLE dbo.PK_K (x int)", "2714: There is already an object named 'PK_K' in the database."},
      {"CREATE INDEX UX_K_n ON dbo.K (code)",
       "1913: The operation failed because an index or statistics with name 'UX_K_n' already exists "
       "on table 'dbo.K'."},
      {"CREATE CLUSTERED INDEX CX ON dbo.K (n)",
       "1902: Cannot create more than one clustered index on table 'dbo.K'. Drop the existing "
       "clustered index 'PK_K' before creating another."},
      {"CREATE INDEX IX ON dbo.K (nope)",
       "1911: Column name 'nope' does not exist in the target table or view."},
      {"CREATE INDEX IX ON dbo.K (n, N)",
       "1909: Cannot use duplicate column names in index. Column name 'N' listed more than once."},
      {"CREATE INDEX IX ON dbo.K (big)",
       "1919: Column 'big' in table 'dbo.K' is of a type that is invalid for use as a key column in "
       "an index."},
      {"UPDATE dbo.K SET m = 5; CREATE UNIQUE INDEX UX2 ON dbo.K (m)",
       "1505: The CREATE UNIQUE INDEX statement terminated because a duplicate key was found for the "
       "object name 'dbo.K' and the index name 'UX2'."},
      {"CREATE TABLE T2 (a int NULL); ALTER TABLE T2 ADD CONSTRAINT PK_T2 PRIMARY KEY (a)",
       "8111: Cannot define PRIMARY KEY constraint on nullable column in table 'T2'."},
      {"CREATE TABLE T2 (a int REFERENCES dbo.Nope (id))",
       "1767: Foreign key 'FK__T2__a__0EA330F9' references invalid table 'dbo.Nope'."},
      {"CREATE TABLE T2 (a int, CONSTRAINT FK_T2 FOREIGN KEY (a) REFERENCES dbo.K (n))",
       ""},  // a unique index is a candidate key
      {"CREATE TABLE T2 (a int, CONSTRAINT FK_T2 FOREIGN KEY (a) REFERENCES dbo.K (big))",
       "1776: There are no primary or candidate keys in the referenced table 'dbo.K' that match the "
       "referencing column list in the foreign key 'FK_T2'."},
      {"CREATE TABLE T2 (a int, b int, CONSTRAINT FK_T2 FOREIGN KEY (a, b) REFERENCES dbo.K (id))",
       "8139: Number of referencing columns in foreign key differs from number of referenced columns, "
       "table 'T2'."},
      {"CREATE TABLE T2 (a int, CONSTRAINT FK_T2 FOREIGN KEY (z) REFERENCES dbo.K (id))",
       "1769: Foreign key 'FK_T2' references invalid column 'z' in referencing table 'T2'."},
      {"CREATE TABLE T2 (a int, CONSTRAINT FK_T2 FOREIGN KEY (a) REFERENCES dbo.K (z))",
       "1770: Foreign key 'FK_T2' references invalid column 'z' in referenced table 'K'."},
      {"ALTER TABLE dbo.K DROP CONSTRAINT nothing", "3728: 'nothing' is not a constraint."},
      {"ALTER TABLE dbo.K ADD CONSTRAINT DF_x DEFAULT 1 FOR nope",
       "1752: Column 'nope' in table 'K' is invalid for creating a default constraint."},
  };
  for (const Case& c : cases) {
    Engine engine;
    Session s(engine);
    ASSERT_EQ("", Errors(s, setup));
    std::string got = Errors(s, c.sql);
    if (std::string(c.error).find("1767") == 0) {
      EXPECT_EQ(0u, got.find("1767: Foreign key 'FK__T2__a__")) << got;
    } else {
      EXPECT_EQ(c.error, got) << c.sql;
    }
    // A refused declaration leaves nothing behind: the table and its rows are as they were.
    EXPECT_EQ((Lines{"2"}), Rows(s, "SELECT COUNT(*) FROM dbo.K")) << c.sql;
    EXPECT_EQ((Lines{"3"}), Rows(s, "SELECT COUNT(*) FROM sys.indexes WHERE object_id = OBJECT_ID('dbo.K')"))
        << c.sql;
  }
}

// A script in the form SQL Server Management Studio generates ("Script Table as CREATE").
TEST(EngineCatalog, GeneratedScriptStyleLoadsWithItsKeys) {
  // The script goes through a file because LoadScript takes a path. GO separates the batches, and
  // options such as PAD_INDEX and ON [PRIMARY] have to be accepted although no query below reads
  // them. U comes before T since the foreign key of T refers to it.
  TempScript file(
      "SET ANSI_NULLS ON\nGO\nSET QUOTED_IDENTIFIER ON\nGO\n"
      "CREATE TABLE [dbo].[U](\n\t[Id] [int] IDENTITY(1,1) NOT NULL,\n\t[Name] [nvarchar](50) NOT NULL,\n"
      " CONSTRAINT [PK_U] PRIMARY KEY CLUSTERED \n(\n\t[Id] ASC\n)WITH (PAD_INDEX = OFF, "
      "STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON)"
      " ON [PRIMARY]\n) ON [PRIMARY]\nGO\n"
      "CREATE TABLE [dbo].[T](\n\t[Id] [int] NOT NULL,\n\t[UId] [int] NULL,\n\t[Qty] [int] NOT NULL,\n"
      " CONSTRAINT [PK_T] PRIMARY KEY NONCLUSTERED \n(\n\t[Id] DESC\n)WITH (PAD_INDEX = OFF) ON [PRIMARY],\n"
      " CONSTRAINT [UQ_T] UNIQUE NONCLUSTERED \n(\n\t[UId] ASC,\n\t[Qty] ASC\n)WITH (PAD_INDEX = OFF) ON [PRIMARY]\n"
      ") ON [PRIMARY]\nGO\n"
      "CREATE NONCLUSTERED INDEX [IX_T_Qty] ON [dbo].[T]\n(\n\t[Qty] DESC\n)\nINCLUDE([UId]) WITH (SORT_IN_TEMPDB = OFF,"
      " DROP_EXISTING = OFF, ONLINE = OFF) ON [PRIMARY]\nGO\n"
      "ALTER TABLE [dbo].[T] ADD  CONSTRAINT [DF_T_Qty]  DEFAULT ((0)) FOR [Qty]\nGO\n"
      "ALTER TABLE [dbo].[T]  WITH CHECK ADD  CONSTRAINT [FK_T_U] FOREIGN KEY([UId])\nREFERENCES [dbo].[U] ([Id])\n"
      "ON DELETE CASCADE\nGO\n"
      "ALTER TABLE [dbo].[T] CHECK CONSTRAINT [FK_T_U]\nGO\n"
      "ALTER TABLE [dbo].[T]  WITH CHECK ADD  CONSTRAINT [CK_T_Qty] CHECK  (([Qty]>=(0)))\nGO\n"
      "ALTER TABLE [dbo].[T] CHECK CONSTRAINT [CK_T_Qty]\nGO\n");
  Engine engine;
  // Problems during loading are looked for on stderr, so it is captured around the load alone. The
  // capture has to be ended with GetCapturedStderr before the next one can begin.
  testing::internal::CaptureStderr();
  engine.LoadScript(file.path());
  std::string log = testing::internal::GetCapturedStderr();
  // An empty log is also the only check on the CHECK constraint CK_T_Qty: the script declares it,
  // but no query here reads it back.
  EXPECT_EQ("", log);
  Session s(engine);
  // T is a heap: its nonclustered indexes count from 2.
  EXPECT_EQ((Lines{"T|IX_T_Qty|4|0|Qty|1", "T|PK_T|2|1|Id|1", "T|UQ_T|3|1|UId|0", "T|UQ_T|3|1|Qty|0",
                   "U|PK_U|1|1|Id|0"}),
            Rows(s, "SELECT OBJECT_NAME(i.object_id), i.name, i.index_id, i.is_unique,"
                    " COL_NAME(ic.object_id, ic.column_id), ic.is_descending_key FROM sys.indexes i"
                    " JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id"
                    " WHERE ic.is_included_column = 0 ORDER BY 1, 2, ic.key_ordinal"));
  // ON DELETE CASCADE shows as code 1. The key was added WITH CHECK, so it is trusted, and the
  // CHECK CONSTRAINT after it concerns a key that is already enabled and must not take the trust
  // away.
  EXPECT_EQ((Lines{"FK_T_U|1|0|0"}),
            Rows(s, "SELECT name, delete_referential_action, is_disabled, is_not_trusted FROM sys.foreign_keys"));
  // The declared ((0)) is already in the kept form, so it must come back unchanged and not gain
  // more parentheses.
  EXPECT_EQ((Lines{"DF_T_Qty|((0))"}), Rows(s, "SELECT name, definition FROM sys.default_constraints"));
}

// What an install script declares, as loaded from the project's fixtures.
class KeysFixture : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture, so the scripts are loaded a single time and
  // the tests share one engine. They only read from it; a test that changed data would alter what
  // the others see.
  static void SetUpTestSuite() { engine_ = LoadedEngine({SampleScript(), KeysScript()}, &log_); }
  // Frees the shared engine after the last test, when the fixture objects and their sessions are
  // already gone.
  static void TearDownTestSuite() { engine_.reset(); }
  // Each test gets its own session on the shared engine. googletest runs SetUpTestSuite before it
  // builds the fixture object, so the pointer is set by the time it is followed here.
  KeysFixture() : s(*engine_) {}
  // Inline statics need no separate definition outside the class.
  static inline std::unique_ptr<Engine> engine_;
  static inline std::string log_;
  Session s;
};

TEST_F(KeysFixture, LoadsWithoutErrorsBesideTheSample) {
  // Only messages that name keys.sql fail the test; other text in the log is let through. The log
  // is printed on failure to show the reason.
  EXPECT_EQ(std::string::npos, log_.find("keys.sql")) << log_;
  // The count is kept as text because Rows returns text.
  struct Count { const char* table; const char* rows; };
  // The table names go into the statement as they are, so the one with a space brings its own
  // brackets. A row added to the fixture scripts for one of these tables changes its number here.
  for (const Count& c : {Count{"crm.[Order Lines]", "6"}, Count{"crm.Orders", "4"},
                         Count{"crm.Shipments", "2"}, Count{"dbo.Departments", "3"},
                         Count{"dbo.Orders", "3"}, Count{"dbo.Staff", "5"}})
    EXPECT_EQ((Lines{c.rows}), Rows(s, std::string("SELECT COUNT(*) FROM ") + c.table)) << c.table;
  // Defaults filled what the inserts left out.
  EXPECT_EQ((Lines{"2|SALE|1000.50|1", "3|STOR|5000.25|0"}),
            Rows(s, "SELECT DepartmentID, Code, Budget, Active FROM dbo.Departments"
                    " WHERE DepartmentID > 1 ORDER BY DepartmentID"));
}

// The catalog queries of the whole-database copy, in the exact form it sends them.
TEST_F(KeysFixture, CopyCatalogQueries) {
  EXPECT_EQ((Lines{"OrderID|0", "Line No|0", "Product|0", "Quantity|0", "Discount|0", "PackedBy|1"}),
            Rows(s, "SELECT c.name, c.is_nullable FROM sys.columns AS c"
                    " WHERE c.object_id = OBJECT_ID(N'[crm].[Order Lines]') ORDER BY c.column_id;"));
  EXPECT_EQ((Lines{"PK_Order Lines|PK|1|OrderID|0", "PK_Order Lines|PK|2|Line No|0"}),
            Rows(s, "SELECT kc.name, kc.type, ic.key_ordinal, COL_NAME(ic.object_id, ic.column_id)"
                    " AS column_name, ic.is_descending_key FROM sys.key_constraints AS kc JOIN"
                    " sys.index_columns AS ic ON ic.object_id = kc.parent_object_id AND ic.index_id ="
                    " kc.unique_index_id WHERE kc.parent_object_id = OBJECT_ID(N'[crm].[Order Lines]')"
                    " ORDER BY kc.name, ic.key_ordinal;"));
  EXPECT_EQ((Lines{"<pk>|PK|1|StaffID|0", "UQ_Staff_Email|UQ|1|Email|0"}),
            Rows(s, "SELECT CASE WHEN kc.is_system_named = 1 THEN '<pk>' ELSE kc.name END, kc.type,"
                    " ic.key_ordinal, COL_NAME(ic.object_id, ic.column_id) AS column_name,"
                    " ic.is_descending_key FROM sys.key_constraints AS kc JOIN sys.index_columns AS ic"
                    " ON ic.object_id = kc.parent_object_id AND ic.index_id = kc.unique_index_id"
                    " WHERE kc.parent_object_id = OBJECT_ID(N'[dbo].[Staff]')"
                    " ORDER BY kc.is_system_named DESC, kc.name, ic.key_ordinal;"));
  const char* indexes =
      "SELECT i.name, i.is_unique, ic.key_ordinal, COL_NAME(ic.object_id, ic.column_id),"
      " ic.is_descending_key FROM sys.indexes AS i JOIN sys.index_columns AS ic ON ic.object_id ="
      " i.object_id AND ic.index_id = i.index_id WHERE i.object_id = OBJECT_ID(N'%s') AND"
      " i.is_primary_key = 0 AND i.is_unique_constraint = 0 AND i.type IN (1, 2) AND"
      " ic.is_included_column = 0 ORDER BY i.name, ic.key_ordinal;";
  auto indexQuery = [&](const char* table) {
    std::string q = indexes;
    q.replace(q.find("%s"), 2, table);
    return q;
  };
  EXPECT_EQ((Lines{"IX_Staff_Department|0|1|DepartmentID|0", "IX_Staff_Department|0|2|StaffID|1"}),
            Rows(s, indexQuery("[dbo].[Staff]")));
  EXPECT_EQ((Lines{"IX_Orders_Customer|0|1|CustomerName|0", "UX_Orders_OrderNo|1|1|OrderNo|0"}),
            Rows(s, indexQuery("[crm].[Orders]")));
  EXPECT_EQ((Lines{"CX_Orders_Placed|0|1|Placed|1"}), Rows(s, indexQuery("[dbo].[Orders]")));
  EXPECT_EQ((Lines{"City|0|1|City|0"}), Rows(s, indexQuery("[dbo].[Customers]")));
  EXPECT_EQ((Lines{"FK_OrderLines_Orders|1|OrderID|crm|Orders|OrderID|1|1",
                   "FK_OrderLines_Staff|1|PackedBy|dbo|Staff|StaffID|0|0"}),
            Rows(s, "SELECT fk.name, fkc.constraint_column_id, COL_NAME(fkc.parent_object_id,"
                    " fkc.parent_column_id), OBJECT_SCHEMA_NAME(fkc.referenced_object_id),"
                    " OBJECT_NAME(fkc.referenced_object_id), COL_NAME(fkc.referenced_object_id,"
                    " fkc.referenced_column_id), fk.delete_referential_action,"
                    " fk.update_referential_action FROM sys.foreign_keys AS fk JOIN"
                    " sys.foreign_key_columns AS fkc ON fkc.constraint_object_id = fk.object_id"
                    " WHERE fk.parent_object_id = OBJECT_ID(N'[crm].[Order Lines]')"
                    " ORDER BY fk.name, fkc.constraint_column_id;"));
  EXPECT_EQ((Lines{"FK_Shipments_OrderLines|1|OrderID|Order Lines|OrderID",
                   "FK_Shipments_OrderLines|2|Line No|Order Lines|Line No"}),
            Rows(s, "SELECT fk.name, fkc.constraint_column_id, COL_NAME(fkc.parent_object_id,"
                    " fkc.parent_column_id), OBJECT_NAME(fkc.referenced_object_id),"
                    " COL_NAME(fkc.referenced_object_id, fkc.referenced_column_id)"
                    " FROM sys.foreign_keys AS fk JOIN sys.foreign_key_columns AS fkc ON"
                    " fkc.constraint_object_id = fk.object_id WHERE fk.parent_object_id ="
                    " OBJECT_ID(N'[crm].[Shipments]') ORDER BY fk.name, fkc.constraint_column_id;"));
  EXPECT_EQ((Lines{"Active|((1))", "Budget|((1000.50))", "Created|(getdate())"}),
            Rows(s, "SELECT COL_NAME(dc.parent_object_id, dc.parent_column_id) AS c, dc.definition"
                    " FROM sys.default_constraints AS dc WHERE dc.parent_object_id ="
                    " OBJECT_ID(N'[dbo].[Departments]') ORDER BY c;"));
  EXPECT_EQ((Lines{"Discount|((-0.5))", "Quantity|((1))"}),
            Rows(s, "SELECT COL_NAME(dc.parent_object_id, dc.parent_column_id) AS c, dc.definition"
                    " FROM sys.default_constraints AS dc WHERE dc.parent_object_id ="
                    " OBJECT_ID(N'[crm].[Order Lines]') ORDER BY c;"));
  EXPECT_EQ((Lines{"crm|Order Lines", "crm|Orders", "crm|Shipments", "dbo|AllTypes", "dbo|Customers",
                   "dbo|Departments", "dbo|Empty", "dbo|Numbers", "dbo|Order Details", "dbo|Orders",
                   "dbo|Products", "dbo|Staff", "hr|Employees", "sales|Orders"}),
            Rows(s, "SELECT s.name, t.name FROM sys.tables AS t JOIN sys.schemas AS s ON s.schema_id ="
                    " t.schema_id WHERE t.is_ms_shipped = 0 ORDER BY s.name, t.name;"));
  // The sample's last statement disables its foreign key: not trusted from then on.
  EXPECT_EQ((Lines{"FK_Order_Details_Products|1|1", "FK_OrderLines_Staff|0|1"}),
            Rows(s, "SELECT name, is_disabled, is_not_trusted FROM sys.foreign_keys WHERE"
                    " is_disabled = 1 OR is_not_trusted = 1 ORDER BY name"));
}

}  // namespace
