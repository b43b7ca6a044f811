#include <gtest/gtest.h>

#include "mssql/ColumnLayout.h"

namespace mssql::detail {
namespace {

struct MappingCase {
  const char* label;
  ColumnDescription column;
  TFieldType type;
  int dataSize;
  int precision;
  int scale;
  bool isLong;
};

// Keeps the listed test names short: the label says which case failed.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.label; }


ColumnDescription D(SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits, const char* name) {
  return ColumnDescription{sqlType, size, digits, name};
}

class MapColumnTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MapColumnTest, FollowsTheDesignTable) {
  const auto& c = GetParam();
  FieldLayout f = MapColumn(c.column);
  EXPECT_EQ(f.type, c.type);
  EXPECT_EQ(f.dataSize, c.dataSize);
  EXPECT_EQ(f.precision, c.precision);
  EXPECT_EQ(f.scale, c.scale);
  EXPECT_EQ(f.isLong, c.isLong);
}

// Sizes and names as FreeTDS and the Microsoft drivers describe SQL Server's columns.
INSTANTIATE_TEST_SUITE_P(
    ServerTypes, MapColumnTest,
    ::testing::Values(
        MappingCase{"Char10", D(SQL_CHAR, 10, 0, "char"), ftString, 11, 0, 0, false},
        MappingCase{"Varchar50", D(SQL_VARCHAR, 50, 0, "varchar"), ftString, 51, 0, 0, false},
        MappingCase{"Varchar8000", D(SQL_VARCHAR, 8000, 0, "varchar"), ftString, 8001, 0, 0, false},
        MappingCase{"VarcharMaxAsVarchar", D(SQL_VARCHAR, 0, 0, "varchar"), ftMemo, 0, 0, 0, true},
        MappingCase{"VarcharMaxAsLong", D(SQL_LONGVARCHAR, 2147483647, 0, "varchar"), ftMemo, 0, 0, 0, true},
        MappingCase{"Text", D(SQL_LONGVARCHAR, 2147483647, 0, "text"), ftMemo, 0, 0, 0, true},
        MappingCase{"Nchar5", D(SQL_WCHAR, 5, 0, "nchar"), ftWideString, 12, 0, 0, false},
        MappingCase{"Nvarchar50", D(SQL_WVARCHAR, 50, 0, "nvarchar"), ftWideString, 102, 0, 0, false},
        MappingCase{"Sysname", D(SQL_WVARCHAR, 128, 0, "sysname"), ftWideString, 258, 0, 0, false},
        MappingCase{"NvarcharMax", D(SQL_WVARCHAR, 0, 0, "nvarchar"), ftWideMemo, 0, 0, 0, true},
        MappingCase{"Ntext", D(SQL_WLONGVARCHAR, 1073741823, 0, "ntext"), ftWideMemo, 0, 0, 0, true},
        MappingCase{"Xml", D(kSqlSsXml, 0, 0, "xml"), ftWideMemo, 0, 0, 0, true},
        MappingCase{"XmlByNameOnly", D(SQL_WLONGVARCHAR, 0, 0, "xml"), ftWideMemo, 0, 0, 0, true},
        MappingCase{"Smallint", D(SQL_SMALLINT, 5, 0, "smallint"), ftSmallint, 2, 0, 0, false},
        MappingCase{"Int", D(SQL_INTEGER, 10, 0, "int"), ftInteger, 4, 0, 0, false},
        MappingCase{"IntIdentity", D(SQL_INTEGER, 10, 0, "int identity"), ftInteger, 4, 0, 0, false},
        MappingCase{"Tinyint", D(SQL_TINYINT, 3, 0, "tinyint"), ftWord, 2, 0, 0, false},
        MappingCase{"Bigint", D(SQL_BIGINT, 19, 0, "bigint"), ftLargeint, 8, 0, 0, false},
        MappingCase{"Bit", D(SQL_BIT, 1, 0, "bit"), ftBoolean, 2, 0, 0, false},
        MappingCase{"Real", D(SQL_REAL, 24, 0, "real"), ftFloat, 8, 0, 0, false},
        MappingCase{"Float", D(SQL_FLOAT, 53, 0, "float"), ftFloat, 8, 0, 0, false},
        MappingCase{"Decimal9_0IsInteger", D(SQL_DECIMAL, 9, 0, "decimal"), ftInteger, 4, 9, 0, false},
        MappingCase{"Numeric5_0IsInteger", D(SQL_NUMERIC, 5, 0, "numeric"), ftInteger, 4, 5, 0, false},
        MappingCase{"Decimal10_0IsBcd", D(SQL_DECIMAL, 10, 0, "decimal"), ftBCD, 0, 10, 0, false},
        MappingCase{"Decimal9_2IsBcd", D(SQL_DECIMAL, 9, 2, "decimal"), ftBCD, 0, 9, 2, false},
        MappingCase{"Numeric38_10", D(SQL_NUMERIC, 38, 10, "numeric"), ftBCD, 0, 38, 10, false},
        MappingCase{"Money", D(SQL_DECIMAL, 19, 4, "money"), ftBCD, 0, 19, 4, false},
        MappingCase{"SmallmoneyAsFreeTdsNamesIt", D(SQL_DECIMAL, 10, 4, "money"), ftBCD, 0, 10, 4, false},
        MappingCase{"SmallmoneyWhateverTheDriverSays", D(SQL_DECIMAL, 10, 4, "smallmoney"), ftBCD, 0, 10, 4, false},
        MappingCase{"Datetime", D(SQL_TYPE_TIMESTAMP, 23, 3, "datetime"), ftDateTime, 8, 0, 0, false},
        MappingCase{"Smalldatetime", D(SQL_TYPE_TIMESTAMP, 16, 0, "smalldatetime"), ftDateTime, 8, 0, 0, false},
        MappingCase{"Datetime2", D(SQL_TYPE_TIMESTAMP, 27, 7, "datetime2"), ftDateTime, 8, 0, 0, false},
        MappingCase{"Date", D(SQL_TYPE_DATE, 10, 0, "date"), ftDateTime, 8, 0, 0, false},
        MappingCase{"Time7", D(kSqlSsTime2, 16, 7, "time"), ftWideString, 34, 0, 0, false},
        MappingCase{"Time0", D(kSqlSsTime2, 8, 0, "time"), ftWideString, 18, 0, 0, false},
        MappingCase{"TimeWithoutSize", D(SQL_TYPE_TIME, 0, 3, "time"), ftWideString, 26, 0, 0, false},
        MappingCase{"Datetimeoffset7", D(kSqlSsTimestampOffset, 34, 7, "datetimeoffset"), ftWideString, 70, 0, 0, false},
        MappingCase{"Binary16", D(SQL_BINARY, 16, 0, "binary"), ftBytes, 16, 0, 0, false},
        MappingCase{"Timestamp", D(SQL_BINARY, 8, 0, "timestamp"), ftBytes, 8, 0, 0, false},
        MappingCase{"Varbinary16", D(SQL_VARBINARY, 16, 0, "varbinary"), ftVarBytes, 16, 0, 0, false},
        MappingCase{"Hierarchyid", D(kSqlSsUdt, 892, 0, "hierarchyid"), ftVarBytes, 892, 0, 0, false},
        MappingCase{"Geometry", D(kSqlSsUdt, 0, 0, "geometry"), ftVarBytes, 0, 0, 0, true},
        MappingCase{"VarbinaryMax", D(SQL_VARBINARY, 0, 0, "varbinary"), ftBlob, 0, 0, 0, true},
        MappingCase{"Image", D(SQL_LONGVARBINARY, 2147483647, 0, "image"), ftBlob, 0, 0, 0, true},
        MappingCase{"Uniqueidentifier", D(SQL_GUID, 36, 0, "uniqueidentifier"), ftGuid, 39, 0, 0, false},
        MappingCase{"SqlVariant", D(kSqlSsVariant, 8000, 0, "sql_variant"), ftVariant, 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Where narrow text is UTF-8, the character columns read as UTF-8 and nothing else changes:
// not their field type or sizes, and not the texts that are not character data.
TEST(WithNarrowText, TurnsCharacterColumnsOnlyIntoUtf8Text) {
  struct Case { ColumnDescription column; bool utf8; };
  const Case cases[] = {
      {D(SQL_CHAR, 10, 0, "char"), true},
      {D(SQL_VARCHAR, 20, 0, "varchar"), true},
      {D(SQL_VARCHAR, 0, 0, "varchar"), true},
      {D(SQL_LONGVARCHAR, 2147483647, 0, "text"), true},
      {D(SQL_WCHAR, 10, 0, "nchar"), true},
      {D(SQL_WVARCHAR, 50, 0, "nvarchar"), true},
      {D(SQL_WVARCHAR, 128, 0, "sysname"), true},
      {D(SQL_WVARCHAR, 0, 0, "nvarchar"), true},
      {D(SQL_WLONGVARCHAR, 1073741823, 0, "ntext"), true},
      {D(kSqlSsXml, 0, 0, "xml"), false},
      {D(kSqlSsVariant, 8000, 0, "sql_variant"), false},
      {D(kSqlSsTime2, 16, 7, "time"), false},
      {D(kSqlSsTimestampOffset, 34, 7, "datetimeoffset"), false},
      {D(SQL_INTEGER, 10, 0, "int"), false},
      {D(SQL_DECIMAL, 12, 2, "decimal"), false},
      {D(SQL_GUID, 36, 0, "uniqueidentifier"), false},
      {D(SQL_VARBINARY, 32, 0, "varbinary"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column.typeName);
    const FieldLayout wide = MapColumn(c.column);
    const FieldLayout narrow = WithNarrowText(wide, c.column.sqlType);
    EXPECT_EQ(narrow.kind, c.utf8 ? ValueKind::Utf8Text : wide.kind);
    EXPECT_EQ(narrow.type, wide.type);
    EXPECT_EQ(narrow.dataSize, wide.dataSize);
    EXPECT_EQ(narrow.isLong, wide.isLong);
    EXPECT_EQ(narrow.capacity, wide.capacity);
  }
}

}  // namespace
}  // namespace mssql::detail
