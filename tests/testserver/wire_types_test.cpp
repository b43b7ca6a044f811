// Every SQL Server type the server encodes, read back through the FreeTDS ODBC driver: the
// driver's view of the column (ODBC type, SQL Server type name, size) and the value, at every
// TDS version the server speaks (older versions get SQL Server's stand-in forms).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"
#include "tests/testserver/wire_suite.h"

using testsupport::TestServerProcess;
using wiretest::Odbc;

namespace {

// SQL Server specific ODBC types (msodbcsql.h), not in unixODBC's headers.
constexpr int kSsVariant = -150, kSsXml = -152, kSsTime2 = -154, kSsTimestampOffset = -155;

// Lowest protocol level at which a column is expected under its own type. AdjustForVersion
// rewrites Plp72 cases below level 72 and Temporal73 cases below 73; Always cases stay the same.
enum class Since { Always, Plp72, Temporal73 };

struct TypeCase {
  const char* column;
  int sqlType;
  const char* typeName;
  long size;         // SQLDescribeCol column size; -1: not checked
  int digits;        // decimal digits; -1: not checked
  std::string value; // as SQL_C_CHAR, or 0x... hex for binary columns; "*" any non-NULL
  Since since = Since::Always;
};

// The order matters: the test selects the columns in this order and compares result column i with
// entry i. The list is built once and shared by the runs at all versions, so a run adjusts a copy
// of an entry.
const std::vector<TypeCase>& Cases() {
  static const std::vector<TypeCase> cases = {
      {"id", SQL_INTEGER, "int", 10, 0, "1"},
      {"c_bit", SQL_BIT, "bit", 1, 0, "1"},
      {"c_tinyint", SQL_TINYINT, "tinyint", 3, 0, "255"},
      {"c_smallint", SQL_SMALLINT, "smallint", 5, 0, "-32768"},
      {"c_int", SQL_INTEGER, "int", 10, 0, "2147483647"},
      {"c_bigint", SQL_BIGINT, "bigint", 19, 0, "-9223372036854775808"},
      {"c_real", SQL_REAL, "real", -1, -1, "3.5"},
      {"c_float", SQL_DOUBLE, "float", -1, -1, "-1.25e+100"},
      {"c_decimal", SQL_NUMERIC, "decimal", 12, 2, "-1234567890.12"},
      {"c_numeric", SQL_NUMERIC, "numeric", 38, 10, "1234567890123456789012345678.0123456789"},
      {"c_money", SQL_DECIMAL, "money", 19, 4, "-922337203685477.5808"},
      {"c_smallmoney", SQL_DECIMAL, "money", 10, 4, "214748.3647"},
      {"c_datetime", SQL_TYPE_TIMESTAMP, "datetime", 23, 3, "2024-02-29 23:59:59.997"},
      {"c_smalldatetime", SQL_TYPE_TIMESTAMP, "datetime", 16, -1, "2079-06-06 23:59:00"},
      {"c_date", SQL_TYPE_DATE, "date", 10, -1, "1999-12-31", Since::Temporal73},
      {"c_time", kSsTime2, "time", 16, 7, "23:59:59.9999999", Since::Temporal73},
      {"c_datetime2", SQL_TYPE_TIMESTAMP, "datetime2", 23, 3, "9999-12-31 23:59:59.997",
       Since::Temporal73},
      {"c_dto", kSsTimestampOffset, "datetimeoffset", 34, 7, "2024-01-01 00:30:00.1234567 +05:45",
       Since::Temporal73},
      {"c_char", SQL_CHAR, "char", 10, -1, "abc       "},
      {"c_varchar", SQL_VARCHAR, "varchar", 50, -1, "caf\xC3\xA9 \xE2\x82\xAC"},
      {"c_varcharmax", SQL_VARCHAR, "varchar", -1, -1, std::string(10000, 'x'), Since::Plp72},
      {"c_text", SQL_LONGVARCHAR, "text", -1, -1, "text \xC3\xBC"},
      {"c_nchar", SQL_WCHAR, "nchar", 10, -1, "\xE2\x82\xAC         "},
      {"c_nvarchar", SQL_WVARCHAR, "nvarchar", 50, -1, "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"c_nvarcharmax", SQL_WVARCHAR, "nvarchar", -1, -1, [] {
         // Each pass adds one character of two UTF-8 bytes, giving 5000 characters: more than the
         // 4000 that a plain nvarchar(n) can declare.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\xCE\xA9";
         return s;
       }(), Since::Plp72},
      {"c_ntext", SQL_WLONGVARCHAR, "ntext", -1, -1, "ntext \xCE\xA9"},
      {"c_xml", kSsXml, "xml", -1, -1, "<a>1</a>", Since::Plp72},
      {"c_binary", SQL_BINARY, "binary", 4, -1, "0x01020000"},
      {"c_varbinary", SQL_VARBINARY, "varbinary", 16, -1, "0x00FF10"},
      {"c_varbinarymax", SQL_VARBINARY, "varbinary", -1, -1, "0x" + [] {
         // 9000 bytes as two hex digits each, 18002 characters with the 0x prefix, and above the
         // 8000 bytes a plain varbinary(n) can declare.
         std::string s;
         for (int i = 0; i < 9000; ++i) s += "7F";
         return s;
       }(), Since::Plp72},
      {"c_image", SQL_LONGVARBINARY, "image", -1, -1, "0x89504E47"},
      {"c_guid", SQL_GUID, "uniqueidentifier", 36, -1, "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"c_rowversion", SQL_BINARY, "timestamp", 8, -1, "*"},
      {"c_variant", kSsVariant, "sql_variant", -1, -1, "42"},
  };
  return cases;
}

// What an older protocol level shows instead, as SQL Server itself sends it.
void AdjustForVersion(TypeCase& c, int level) {
  // The type changes but the size and value checks stay in force: below 73, c_date must arrive as
  // nvarchar of size 10 that reads 1999-12-31. The digits check is dropped, as text has no decimal
  // digits.
  if (c.since == Since::Temporal73 && level < 73) {
    c.sqlType = SQL_WVARCHAR;
    c.typeName = "nvarchar";
    c.digits = -1;
  }
  // These columns have size and digits of -1, so type and name are all that changes here. The
  // std::string makes the comparisons below go by content; comparing two const char* would compare
  // addresses.
  if (c.since == Since::Plp72 && level < 72) {
    std::string col = c.column;
    if (col == "c_varcharmax") { c.sqlType = SQL_LONGVARCHAR; c.typeName = "text"; }
    if (col == "c_nvarcharmax" || col == "c_xml") { c.sqlType = SQL_WLONGVARCHAR; c.typeName = "ntext"; }
    if (col == "c_varbinarymax") { c.sqlType = SQL_LONGVARBINARY; c.typeName = "image"; }
  }
}

// The parameter is the TDS version as text. Connect hands it to the driver, and Level turns it
// into the number that AdjustForVersion and the tests compare.
class WireTypes : public wiretest::WireSuite<WireTypes, ::testing::TestWithParam<const char*>> {
 public:
  static TestServerProcess::Options ServerStart() {
    TestServerProcess::Options o;
    o.scripts.push_back(std::string(WIRE_FIXTURES_DIR) + "/wire_types.sql");
    return o;
  }

 protected:
  void Connect(Odbc& db) {
    Odbc::Login l = Login();
    l.tdsVersion = GetParam();
    ASSERT_TRUE(SQL_SUCCEEDED(db.Connect(l)));
  }
  // "7.3" gives 7 * 10 + 3 = 73. Characters 0 and 2 are read, so a version needs exactly one digit
  // on each side of the dot.
  int Level() const {
    std::string v = GetParam();
    return (v[0] - '0') * 10 + (v[2] - '0');
  }
};

TEST_P(WireTypes, ColumnsAndValuesReachTheDriver) {
  Odbc db;
  Connect(db);
  std::string select = "SELECT ";
  for (size_t i = 0; i < Cases().size(); ++i) select += (i ? ", " : "") + std::string(Cases()[i].column);
  select += " FROM dbo.WireTypes ORDER BY id";
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec(select))) << db.Diags().at(0).message;

  auto cols = db.Describe();
  ASSERT_EQ(cols.size(), Cases().size());
  ASSERT_EQ(db.Fetch(), SQL_SUCCESS);
  for (size_t i = 0; i < cols.size(); ++i) {
    TypeCase c = Cases()[i];
    AdjustForVersion(c, Level());
    SCOPED_TRACE(c.column);
    EXPECT_EQ(cols[i].name, c.column);
    EXPECT_EQ(cols[i].sqlType, c.sqlType);
    EXPECT_EQ(cols[i].typeName, c.typeName);
    if (c.size >= 0) {
      EXPECT_EQ(long(cols[i].size), c.size);
    }
    if (c.digits >= 0) {
      EXPECT_EQ(cols[i].digits, c.digits);
    }
    auto v = db.Get(SQLUSMALLINT(i + 1));
    ASSERT_TRUE(v.has_value());
    // The rowversion value is not fixed in advance, so only its length is checked: 0x and two hex
    // digits for each of 8 bytes, 18 characters.
    if (c.value == "*") EXPECT_EQ(v->size(), 2u + 2 * 8) << *v;
    else EXPECT_EQ(*v, c.value);
  }

  // Identity and nullability as declared.
  EXPECT_TRUE(cols[0].autoUnique);
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_FALSE(cols[1].autoUnique);
  EXPECT_TRUE(cols[1].nullable);

  // The second row: NULL wherever the column allows it.
  ASSERT_EQ(db.Fetch(), SQL_SUCCESS);
  for (size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(Cases()[i].column);
    auto v = db.Get(SQLUSMALLINT(i + 1));
    // The driver's own nullable flag picks the expectation. The message dereferences v only when
    // the expectation fails, which is when v holds a value.
    if (cols[i].nullable) EXPECT_FALSE(v.has_value()) << *v;
    else EXPECT_TRUE(v.has_value());
  }
  EXPECT_EQ(db.Fetch(), SQL_NO_DATA);
}

// All five rows come through one column, so the text shows whether each value kept its own form:
// the number its three decimals, the timestamp its milliseconds, and the last row its NULL.
TEST_P(WireTypes, VariantsCarryTheirBaseType) {
  Odbc db;
  Connect(db);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT v FROM dbo.WireVariants ORDER BY id")));
  auto rows = db.FetchAll();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], std::string("42"));
  EXPECT_EQ(rows[1][0], std::string("h\xC3\xA9llo"));
  EXPECT_EQ(rows[2][0], std::string("-12.345"));
  EXPECT_EQ(rows[3][0], std::string("2001-02-03 04:05:06.007"));
  EXPECT_FALSE(rows[4][0].has_value());
}

// Reads into C types instead of text, so the driver has to convert each value from the form in
// which it arrived.
TEST_P(WireTypes, TypedReadsOfNumbersAndDates) {
  Odbc db;
  Connect(db);
  ASSERT_TRUE(SQL_SUCCEEDED(
      db.Exec("SELECT c_bigint, c_float, c_datetime, c_date FROM dbo.WireTypes WHERE id = 1")));
  ASSERT_EQ(db.Fetch(), SQL_SUCCESS);
  SQLBIGINT big = 0;
  double f = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN ind = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(db.Stmt(), 1, SQL_C_SBIGINT, &big, 0, &ind)));
  EXPECT_EQ(big, INT64_MIN);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(db.Stmt(), 2, SQL_C_DOUBLE, &f, 0, &ind)));
  EXPECT_EQ(f, -1.25e100);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(db.Stmt(), 3, SQL_C_TYPE_TIMESTAMP, &ts, 0, &ind)));
  EXPECT_EQ(ts.year, 2024);
  EXPECT_EQ(ts.month, 2);
  EXPECT_EQ(ts.day, 29);
  EXPECT_EQ(ts.hour, 23);
  EXPECT_EQ(ts.second, 59);
  // ODBC counts the fraction in nanoseconds: .997 s is 997000000.
  EXPECT_EQ(ts.fraction, 997000000u);
  // Below 73 c_date reaches the driver as nvarchar, so the date structure is read only from 73 up.
  if (Level() >= 73) {
    SQL_DATE_STRUCT d{};
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(db.Stmt(), 4, SQL_C_TYPE_DATE, &d, 0, &ind)));
    EXPECT_EQ(d.year, 1999);
    EXPECT_EQ(d.month, 12);
    EXPECT_EQ(d.day, 31);
  }
}

// The umlaut, the sharp s and the curly quotes exist in code page 1252 and come back unchanged;
// the Japanese character does not, and a single question mark takes its place.
TEST_P(WireTypes, VarcharHoldsOnlyWhatItsCodePageCan) {
  Odbc db;
  Connect(db);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec(
      "SELECT CAST(N'Gr\xC3\xBC\xC3\x9F \xE2\x80\x9Cok\xE2\x80\x9D \xE6\x97\xA5' AS varchar(20))")));
  auto rows = db.FetchAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::string("Gr\xC3\xBC\xC3\x9F \xE2\x80\x9Cok\xE2\x80\x9D ?"));
}

INSTANTIATE_TEST_SUITE_P(TdsVersions, WireTypes, ::testing::Values("7.1", "7.2", "7.3", "7.4"),
                         [](const auto& info) {
                           // "7.1" becomes Tds71. GoogleTest allows only letters, digits and
                           // underscores in a parameter's name, so the dot has to go.
                           std::string s = std::string("Tds") + info.param;
                           s.erase(s.find('.'), 1);
                           return s;
                         });

}  // namespace
