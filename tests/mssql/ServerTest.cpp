// The client layer against the project's TDS test server, through unixODBC and the real
// FreeTDS driver.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "mssql/MsConnection.h"
#include "mssql/MsQuery.h"
#include "tests/support/TempDir.h"
#include "tests/support/ServerLogin.h"
#include "tests/support/TestServerProcess.h"

namespace mssql {
namespace {

using testsupport::TestServerProcess;

// The directory comes from a macro that the build has to define; callers pass a name relative to
// it.
std::string FixturePath(const char* name) { return std::string(MSSQL_TEST_FIXTURES) + "/" + name; }

// Returns fresh settings by value, so a test can change the password, driver, port or encryption
// on its own copy without affecting another test.
ConnectionSettings SettingsFor(const TestServerProcess& server) { return testsupport::FreeTdsLogin(server); }

// Uppercase digits after 0x, the form the expected tables use. An empty value gives "0x", which
// keeps it apart from NULL. Bytes are taken as unsigned char so that 0xDE gives indexes 13 and 14;
// a negative char would index outside the digits.
std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Each value read through the accessor the import uses for its type.
std::string NaturalText(const MsField& f) {
  // This has to come before the switch: the numeric accessors give 0 for NULL, so a NULL integer
  // would otherwise look like a real "0".
  if (f.IsNull()) return "NULL";
  switch (f.FieldType()) {
    case ftBoolean: return f.AsBoolean() ? "1" : "0";
    case ftSmallint:
    case ftInteger:
    case ftWord: return std::to_string(f.AsInt32());
    case ftLargeint: return std::to_string(f.AsInt64());
    case ftFloat: {
      char buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 3.5 gives "3.5" rather than padded digits. It adds no terminating null, hence the
      // string is built up to r.ptr.
      auto r = std::to_chars(buffer, buffer + sizeof buffer, f.AsDouble());
      return std::string(buffer, r.ptr);
    }
    case ftBCD: return f.AsDecimalText();
    case ftDateTime: {
      DateTimeParts p = f.AsDateTimeParts();
      char buffer[64];
      // The fraction is printed as nine digits of nanoseconds, so 0.997 s becomes .997000000 and a
      // loss in the last places of a datetime2 shows up in the comparison.
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%09d", p.year, p.month, p.day, p.hour,
                    p.minute, p.second, p.nanosecond);
      return buffer;
    }
    case ftBytes:
    case ftVarBytes:
    case ftBlob: return Hex(f.BytesView());
    // Character, memo, time, offset, GUID and variant columns end up here and are compared as the
    // text the field itself gives.
    default: return f.AsText();
  }
}

// A listener that accepts TCP connections and never answers: a server that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves sin_port at 0, which asks the system for a free port, so parallel
    // test runs don't collide on a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // There is no accept call. The kernel completes handshakes for the backlog by itself, so a
    // client gets connected and then waits for an answer that doesn't come.
    listen(fd_, 4);
    socklen_t len = sizeof a;
    // Reads back the port the system picked. len goes in as the size of the address buffer and
    // comes out as the size used.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Binding a listener finds a port that is free, and the listener's destructor releases it on
// return, so a connection attempt to that port meets no listener.
int UnusedLoopbackPort() {
  SilentListener probe;
  return probe.Port();  // closed again when probe goes away
}

// ---------------------------------------------------------------------------------------

class ClientLayerTest : public ::testing::Test {
 protected:
  // Builds what the whole suite shares. The order matters: the long script has to be complete on
  // disk before the server is started with its path.
  static void SetUpTestSuite() {
    // A long text and binary, written here so the fixture file stays small.
    scriptDir_ = std::make_unique<testsupport::TempDir>();
    longScript_ = scriptDir_->In("long_values.sql");
    std::ofstream out(longScript_, std::ios::binary);
    // The texts go into the quoted literals unescaped, so LongText and LongWide must not contain a
    // single quote. The N prefix makes the second one a Unicode literal.
    out << "CREATE TABLE dbo.MlLong (Id int NOT NULL, t varchar(max) NULL, w nvarchar(max) NULL, "
           "b varbinary(max) NULL)\nGO\nINSERT INTO dbo.MlLong (Id, t, w, b) VALUES (1, '"
        << LongText() << "', N'" << LongWide() << "', 0x";
    for (std::size_t i = 0; i < kLongBytes; ++i) {
      char hex[3];
      // 7 shares no factor with 256, so the pattern runs through all 256 byte values before it
      // repeats; byte 37, for example, is 259 % 256 = 3. LongValuesArriveWhole works out the same
      // formula, so the two must change together.
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(i * 7 % 256));
      out << hex;
    }
    out << ")\nGO\n";
    // Flushes the buffered text to the file. The stream object lives until the end of the
    // function, so without this the server could be given a script whose end is still in memory.
    out.close();
    TestServerProcess::Options options;
    options.scripts = {FixturePath("client_layer.sql"), longScript_};
    // The counting and streaming tests expect exactly 200000 rows, and the cancel tests need a
    // result long enough to be stopped midway.
    options.generated = {"MlBig:200000"};
    server_ = std::make_unique<TestServerProcess>(options);
  }
  // Reverse order of set-up: the server goes before the directory that holds one of its scripts.
  static void TearDownTestSuite() {
    server_.reset();
    scriptDir_.reset();
  }

  // googletest makes a new fixture object for every test, so connection_ starts unconnected here
  // and a session setting such as SET ROWCOUNT stays with the test that made it.
  void SetUp() override { connection_.Connect(SettingsFor(*server_)); }

  // Called once to write the script and again to check the result, so it must give the same text
  // each time. The running number makes the lines differ, so a repeated or misplaced piece is
  // noticed. The length is tested before appending, so the text ends at or just past 300000 bytes.
  static std::string LongText() {
    std::string s;
    for (int i = 0; s.size() < 300000; ++i) s += "line " + std::to_string(i) + " of a long varchar(max); ";
    return s;
  }
  // The limit counts UTF-8 bytes. One phrase is 20 bytes, so 10000 of them make exactly 200000. In
  // UTF-16 the same phrase is 13 units, the emoji taking two, so the length on the server differs
  // from the length compared here.
  static std::string LongWide() {
    std::string s;
    while (s.size() < 200000) s += "Zürich 東京 🙂 ";
    return s;
  }
  // Used both for writing the script and for checking the column, so the expected size follows
  // when it is changed.
  static constexpr std::size_t kLongBytes = 150000;

  static std::unique_ptr<TestServerProcess> server_;
  static std::unique_ptr<testsupport::TempDir> scriptDir_;
  static std::string longScript_;
  MsConnection connection_;
};

// The static members are declared without inline in the class, so each needs this one definition
// outside it.
std::unique_ptr<TestServerProcess> ClientLayerTest::server_;
std::unique_ptr<testsupport::TempDir> ClientLayerTest::scriptDir_;
std::string ClientLayerTest::longScript_;

// One column of dbo.MlTypes with its expected description and values. A column is looked up by
// name, so the order of the table doesn't matter.
struct TypeCase {
  const char* column;
  TFieldType type;
  // In the table below, character types count one character more than their longest text, and wide
  // ones two bytes each: char(10) gives 11, nchar(10) gives (10 + 1) * 2 = 22, the 16 characters
  // of a time give 34, a GUID's 38 give 39. Long, decimal and variant columns have 0.
  int dataSize;
  // Compared, together with scale, for ftBCD columns and wherever it isn't 0. For the other rows
  // the zeros are placeholders that no check reads.
  int precision;
  int scale;
  const char* rows[4];  // rows 1..4 of dbo.MlTypes, read by NaturalText
};

// Row 1 holds ordinary values, row 2 mostly lower limits or empty values, row 3 NULL apart from
// Id, and row 4 mostly upper limits or the simplest value. cDec9 shows a decimal that is described
// as an integer: nine digits and no scale fit into 32 bits. cStamp is left out because the test
// checks only its type and size.
const TypeCase kTypeCases[] = {
    {"Id", ftInteger, 4, 0, 0, {"1", "2", "3", "4"}},
    {"cBit", ftBoolean, 2, 0, 0, {"1", "0", "NULL", "1"}},
    {"cTiny", ftWord, 2, 0, 0, {"200", "255", "NULL", "0"}},
    {"cSmall", ftSmallint, 2, 0, 0, {"-1234", "32767", "NULL", "-32768"}},
    {"cInt", ftInteger, 4, 0, 0, {"123456", "-2147483648", "NULL", "2147483647"}},
    {"cBig", ftLargeint, 8, 0, 0, {"1234567890123", "-9223372036854775808", "NULL", "9223372036854775807"}},
    {"cReal", ftFloat, 8, 0, 0, {"3.5", "-0.125", "NULL", "0"}},
    {"cFloat", ftFloat, 8, 0, 0, {"3.141592653589793", "-2.5e-300", "NULL", "0"}},
    {"cDec", ftBCD, 0, 38, 10,
     {"12.3400000000", "-9999999999999999999999999999.9999999999", "NULL",
      "9999999999999999999999999999.9999999999"}},
    {"cNum", ftBCD, 0, 10, 2, {"-0.25", "99999999.99", "NULL", "0.00"}},
    {"cDec9", ftInteger, 4, 9, 0, {"123456789", "-999999999", "NULL", "0"}},
    {"cMoney", ftBCD, 0, 19, 4, {"1234.5678", "-922337203685477.5808", "NULL", "922337203685477.5807"}},
    {"cSmallMoney", ftBCD, 0, 10, 4, {"-12.5000", "214748.3647", "NULL", "-214748.3648"}},
    {"cDateTime", ftDateTime, 8, 0, 0,
     {"2009-05-01 12:00:00.000000000", "9999-12-31 23:59:59.997000000", "NULL", "1753-01-01 00:00:00.000000000"}},
    {"cSmallDateTime", ftDateTime, 8, 0, 0,
     {"2009-05-10 14:03:00.000000000", "1900-01-01 00:00:00.000000000", "NULL", "2079-06-06 23:59:00.000000000"}},
    {"cDate", ftDateTime, 8, 0, 0,
     {"2009-05-10 00:00:00.000000000", "0001-01-01 00:00:00.000000000", "NULL", "9999-12-31 00:00:00.000000000"}},
    {"cTime", ftWideString, 34, 0, 0, {"14:03:07.1234567", "00:00:00.0000000", "NULL", "23:59:59.9999999"}},
    {"cDateTime2", ftDateTime, 8, 0, 0,
     {"2009-05-10 14:03:07.123456700", "0001-01-01 00:00:00.000000000", "NULL", "9999-12-31 23:59:59.999999900"}},
    {"cOffset", ftWideString, 70, 0, 0,
     {"2009-05-10 14:03:07.1234567 +02:00", "9999-12-31 09:59:59.9999999 -14:00", "NULL",
      "2000-01-01 00:00:00.0000000 +14:00"}},
    {"cChar", ftString, 11, 0, 0, {"abc       ", "x         ", "NULL", "ten chars!"}},
    {"cVarchar", ftString, 51, 0, 0, {"Grüße", "", "NULL", "x"}},
    {"cVarcharMax", ftMemo, 0, 0, 0, {"long text", "", "NULL", "y"}},
    {"cText", ftMemo, 0, 0, 0, {"old text", "", "NULL", "z"}},
    {"cNChar", ftWideString, 22, 0, 0, {"日本        ", "x         ", "NULL", "ten chars!"}},
    {"cNVarchar", ftWideString, 102, 0, 0, {"emoji 🙂 and 東京", "", "NULL", "n"}},
    {"cNVarcharMax", ftWideMemo, 0, 0, 0, {"Zürich 東京 🙂👍🏽", "", "NULL", "m"}},
    {"cNText", ftWideMemo, 0, 0, 0, {"ntext ✓", "", "NULL", "k"}},
    {"cXml", ftWideMemo, 0, 0, 0, {"<a b=\"1\">x</a>", "<r/>", "NULL", "<x/>"}},
    {"cBinary", ftBytes, 8, 0, 0, {"0x0102000000000000", "0x0000000000000000", "NULL", "0xFFFFFFFFFFFFFFFF"}},
    {"cVarbinary", ftVarBytes, 16, 0, 0, {"0x000102FF", "0x", "NULL", "0xFF"}},
    {"cVarbinaryMax", ftBlob, 0, 0, 0, {"0xDEADBEEF", "0x", "NULL", "0xFF"}},
    {"cImage", ftBlob, 0, 0, 0, {"0x0A0B", "0x", "NULL", "0xFF"}},
    {"cGuid", ftGuid, 39, 0, 0,
     {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "{00000000-0000-0000-0000-000000000000}", "NULL",
      "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"}},
    {"cVariant", ftVariant, 0, 0, 0, {"42", "variant text", "NULL", "12.50"}},
};

// The descriptions are checked first, while the query stands on row 1, and then the four rows are
// walked once, with every listed column compared on each.
TEST_F(ClientLayerTest, EveryTypeReadsBackExactly) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.MlTypes");
  q.Open();
  // The 34 columns of kTypeCases and cStamp.
  ASSERT_EQ(q.FieldCount(), 35);
  for (const auto& c : kTypeCases) {
    SCOPED_TRACE(c.column);
    const MsField* f = q.FindField(c.column);
    // An ASSERT, because the pointer is dereferenced right after it; an EXPECT would go on and
    // crash on a missing column.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FieldType(), c.type) << f->ServerTypeName();
    EXPECT_EQ(f->DataSize(), c.dataSize);
    // The second condition brings in cDec9, which is an ftInteger but still has to report its
    // precision of 9.
    if (c.type == ftBCD || c.precision != 0) {
      EXPECT_EQ(f->Precision(), c.precision);
      EXPECT_EQ(f->Scale(), c.scale);
    }
  }
  // Fetched once and read again on every row: the field object stays in place while Next changes
  // the value it gives.
  const MsField* stamp = q.FindField("cStamp");
  ASSERT_NE(stamp, nullptr);
  EXPECT_EQ(stamp->FieldType(), ftBytes);
  EXPECT_EQ(stamp->DataSize(), 8);
  for (int row = 0; row < 4; ++row) {
    ASSERT_FALSE(q.Eof()) << "row " << row + 1;
    for (const auto& c : kTypeCases) {
      SCOPED_TRACE(std::string(c.column) + " row " + std::to_string(row + 1));
      EXPECT_EQ(NaturalText(*q.FindField(c.column)), c.rows[row]);
    }
    EXPECT_FALSE(stamp->IsNull());
    EXPECT_EQ(stamp->BytesView().size(), 8u);
    q.Next();
  }
  // The fourth Next must have reached the end, which shows that the table has no rows beyond the
  // expected four.
  EXPECT_TRUE(q.Eof());
}

// The date-time number counts days, with the time as a fraction: 39934 is 2009-05-01 counted from
// 1899-12-30, and .5 is noon. Each block below depends on the row reached by the Next calls before
// it.
TEST_F(ClientLayerTest, ValuesKeepTheirFormBeyondText) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.MlTypes");
  q.Open();
  // Row 1: the date-time number and exact numerics rounded once to double.
  EXPECT_DOUBLE_EQ(q.FindField("cDateTime")->AsDateTime(), 39934.5);
  EXPECT_DOUBLE_EQ(q.FindField("cMoney")->AsDouble(), 1234.5678);
  EXPECT_EQ(q.FindField("cDec9")->AsInt32(), 123456789);
  EXPECT_EQ(q.FindField("cNum")->AsDouble(), -0.25);
  // An exact comparison on purpose: the server's 12.3400000000 has to become the very double that
  // the literal 12.34 gives, so an error in the last bit fails.
  EXPECT_EQ(q.FindField("cDec")->AsDouble(), 12.34);
  EXPECT_EQ(q.FindField("cSmallMoney")->AsDouble(), -12.5);
  // 36 characters of GUID and two braces, one less than the DataSize of 39 in kTypeCases.
  EXPECT_EQ(q.FindField("cGuid")->TextView().size(), 38u);
  q.Next();
  // Row 2: more digits than a double holds still give the nearest double.
  EXPECT_EQ(q.FindField("cDec")->AsDouble(), -1e28);
  EXPECT_EQ(q.FindField("cMoney")->AsDouble(), -922337203685477.5808);
  // Empty texts and binaries are values, not NULL.
  for (const char* name : {"cVarchar", "cVarcharMax", "cText", "cNVarchar", "cNVarcharMax", "cNText", "cVarbinary",
                           "cVarbinaryMax", "cImage"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(q.FindField(name)->IsNull());
    EXPECT_TRUE(q.FindField(name)->BytesView().empty());
  }
  q.Next();
  // Row 3: NULL reads as zero through the numeric accessors.
  EXPECT_EQ(q.FindField("cInt")->AsInt32(), 0);
  EXPECT_EQ(q.FindField("cBig")->AsInt64(), 0);
  // An empty view is also what row 2's empty text gives, so IsNull is needed to tell the two
  // apart.
  EXPECT_TRUE(q.FindField("cNVarchar")->TextView().empty());
}

// Covers values far longer than the ones in dbo.MlTypes, compared whole with the texts the script
// was written from. The wide column is compared as UTF-8 too, although it is nvarchar on the
// server.
TEST_F(ClientLayerTest, LongValuesArriveWhole) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.MlLong");
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.Field(1).FieldType(), ftMemo);
  EXPECT_EQ(q.Field(2).FieldType(), ftWideMemo);
  EXPECT_EQ(q.Field(3).FieldType(), ftBlob);
  EXPECT_EQ(q.Field(1).TextView(), LongText());
  EXPECT_EQ(q.Field(2).TextView(), LongWide());
  std::string_view bytes = q.Field(3).BytesView();
  // The size is asserted first so that the loop below can't index past the end of the view.
  ASSERT_EQ(bytes.size(), kLongBytes);
  // ASSERT ends the test at the first wrong byte instead of reporting up to 150000 of them. The
  // cast is needed because bytes from 0x80 up can be negative as plain char and would not match
  // the expected 0 to 255.
  for (std::size_t i = 0; i < kLongBytes; ++i)
    ASSERT_EQ(static_cast<unsigned char>(bytes[i]), i * 7 % 256) << "byte " << i;
  q.Next();
  EXPECT_TRUE(q.Eof());
}

// Names are expected as schema, dot, table without brackets, even when a part contains a blank or
// non-ASCII letters.
TEST_F(ClientLayerTest, CatalogListsUserTablesOfEverySchema) {
  auto tables = connection_.ListUserTables();
  auto has = [&](const std::string& name) { return std::find(tables.begin(), tables.end(), name) != tables.end(); };
  EXPECT_TRUE(has("dbo.MlTypes"));
  EXPECT_TRUE(has("dbo.MlEmpty"));
  EXPECT_TRUE(has("client.Order Details"));
  EXPECT_TRUE(has("client ops.Größe"));
  EXPECT_FALSE(has("dbo.MlDetailsView")) << "a view is not a user table";
}

TEST_F(ClientLayerTest, NamesWithBlanksKeywordsAndLetters) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM [client].[Order Details]");
  q.Open();
  ASSERT_EQ(q.FieldCount(), 3);
  EXPECT_EQ(q.Field(0).Name(), "Order ID");
  EXPECT_EQ(q.Field(1).Name(), "select");
  EXPECT_EQ(q.Field(2).Name(), "Unit Price");
  // Lookup ignores case but needs the whole name, and it gives the address of the same object that
  // Field returns. A name that doesn't match gives nullptr rather than an error.
  EXPECT_EQ(q.FindField("UNIT PRICE"), &q.Field(2));
  EXPECT_EQ(q.FindField("Unit"), nullptr);
  std::vector<std::string> prices;
  for (; !q.Eof(); q.Next()) prices.push_back(q.Field(2).AsDecimalText());
  EXPECT_EQ(prices, (std::vector<std::string>{"10.5000", "20.0000", "30.2500"}));

  // The same query object is given new text and opened again without a Close in between; its
  // fields must then describe the new result.
  q.ClearSQL();
  q.AddSQLLine("SELECT * FROM [client ops].[Größe]");
  q.Open();
  EXPECT_EQ(q.Field(0).Name(), "名前");
  EXPECT_EQ(q.Field(0).AsText(), "東京");
}

// SET and SELECT go to the server as one batch, so Open has to get past the SET, which has no
// rows, to reach the SELECT's result.
TEST_F(ClientLayerTest, RowLimitProbeAndLiftingIt) {
  MsQuery q(connection_);
  q.AddSQLLine("SET ROWCOUNT 1");
  q.AddSQLLine("SELECT * FROM [client].[Order Details]");
  // Lines are joined by CR LF, with none after the last one.
  EXPECT_EQ(q.SQL(), "SET ROWCOUNT 1\r\nSELECT * FROM [client].[Order Details]");
  q.Open();
  int rows = 0;
  for (; !q.Eof(); q.Next()) ++rows;
  EXPECT_EQ(rows, 1);
  q.ClearSQL();
  // ROWCOUNT holds for the session, not for one statement. Without this the last Open would give 1
  // row again instead of 3. ExecSQL is used because Open throws on a batch without a result.
  q.AddSQLLine("SET ROWCOUNT 0");
  q.ExecSQL();
  q.ClearSQL();
  q.AddSQLLine("SELECT * FROM [client].[Order Details]");
  q.Open();
  rows = 0;
  for (; !q.Eof(); q.Next()) ++rows;
  EXPECT_EQ(rows, 3);
}

TEST_F(ClientLayerTest, EmptyResultHasFieldsAndIsAtEnd) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.MlEmpty");
  q.Open();
  EXPECT_TRUE(q.IsOpen());
  EXPECT_TRUE(q.Eof());
  ASSERT_EQ(q.FieldCount(), 1);
  EXPECT_EQ(q.Field(0).Name(), "Id");
  // With no current row a field reads as NULL, though its name and type are known.
  EXPECT_TRUE(q.Field(0).IsNull());
  q.Next();  // harmless at the end
  EXPECT_TRUE(q.Eof());
}

TEST_F(ClientLayerTest, CountsRowsOnTheServer) {
  EXPECT_EQ(connection_.CountTableRows("[client].[Order Details]"), 3);
  EXPECT_EQ(connection_.CountTableRows("[dbo].[MlBig]"), 200000);
  EXPECT_EQ(connection_.CountQueryRows("SELECT * FROM dbo.MlTypes"), 4);
  EXPECT_EQ(connection_.CountQueryRows("SELECT * FROM dbo.NoSuchTable"), -1);
  EXPECT_EQ(connection_.CountQueryRows("SELECT * FROM dbo.MlTypes -- trailing comment"), 4);
  // A derived table refuses an ORDER BY without TOP (as SQL Server does, error 1033) and a ';'.
  try {
    MsQuery q(connection_);
    q.AddSQLLine("SELECT COUNT_BIG(*) FROM (SELECT Id FROM dbo.MlTypes ORDER BY Id) AS x");
    q.Open();
    ADD_FAILURE() << "expected error 1033";
  } catch (const MsError& e) {
    EXPECT_EQ(e.NativeError(), 1033) << e.what();
  }
  // The count leaves them out, so such queries are counted too.
  EXPECT_EQ(connection_.CountQueryRows("SELECT Id, cInt FROM dbo.MlTypes WHERE Id > 1 ORDER BY cInt DESC, Id;"), 3);
  EXPECT_EQ(connection_.CountQueryRows("SELECT * FROM dbo.MlTypes;\r\n-- done\r\n"), 4);
  EXPECT_EQ(connection_.CountQueryRows("SELECT TOP 2 Id FROM dbo.MlTypes ORDER BY Id DESC"), 2);
  // Still refused, so still unknown: an unnamed column (error 8155) and two statements.
  EXPECT_EQ(connection_.CountQueryRows("SELECT Id, Id * 2 FROM dbo.MlTypes ORDER BY Id"), -1);
  EXPECT_EQ(connection_.CountQueryRows("SELECT Id FROM dbo.MlTypes; SELECT 1;"), -1);
  // The connection stays usable after a count that failed.
  EXPECT_EQ(connection_.CountTableRows("[dbo].[MlEmpty]"), 0);
  EXPECT_THROW(connection_.CountTableRows("[dbo].[NoSuchTable]"), MsError);
}

TEST_F(ClientLayerTest, ServerErrorsCarryNumberAndText) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.NoSuchTable");
  try {
    q.Open();
    // FAIL returns from the test function and throws nothing, so the catch below sees just errors
    // raised by Open.
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    // 208 is SQL Server's number for an invalid object name.
    EXPECT_EQ(e.NativeError(), 208);
    EXPECT_NE(std::string(e.what()).find("NoSuchTable"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(q.IsOpen());
  // A probe that fails after its SET still reports the failure.
  q.ClearSQL();
  q.AddSQLLine("SET ROWCOUNT 1");
  q.AddSQLLine("SELECT * FROM dbo.NoSuchTable");
  // The first statement of the batch succeeds and the error belongs to the second, so Open must
  // not stop looking after the SET.
  EXPECT_THROW(q.Open(), MsError);
  // The SET may have taken effect before the SELECT failed, so the limit is lifted before the
  // connection is used further.
  connection_.Execute("SET ROWCOUNT 0");
  // A statement without rows cannot be opened as a result.
  q.ClearSQL();
  q.AddSQLLine("SET ROWCOUNT 0");
  EXPECT_THROW(q.Open(), MsError);
  EXPECT_EQ(connection_.CountTableRows("[client].[Order Details]"), 3);
}

// Closes with nearly all of the 200000 rows unread. The count afterwards needs the same
// connection, so it would fail if the abandoned result still occupied it.
TEST_F(ClientLayerTest, CloseLeavesTheConnectionOpen) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.MlBig");
  q.Open();
  for (int i = 0; i < 10; ++i) q.Next();
  q.Close();
  EXPECT_FALSE(q.IsOpen());
  EXPECT_TRUE(connection_.IsConnected());
  EXPECT_EQ(connection_.CountTableRows("[client].[Order Details]"), 3);
}

TEST_F(ClientLayerTest, StreamsEveryRowOfAGeneratedTable) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.MlBig");
  q.Open();
  long long rows = 0, lastId = 0;
  // One reference serves for the whole walk, because the field object stays the same from row to
  // row.
  const MsField& id = q.Field(0);
  for (; !q.Eof(); q.Next()) {
    ++rows;
    // The ids must run 1, 2, 3 and so on, which catches a lost, repeated or swapped row where it
    // happens; the total alone could hide one lost and one repeated.
    ASSERT_EQ(id.AsInt64(), lastId + 1);
    lastId = id.AsInt64();
  }
  EXPECT_EQ(rows, 200000);
}

TEST_F(ClientLayerTest, CancelStopsARunningResult) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.MlBig");
  q.Open();
  for (int i = 0; i < 100; ++i) q.Next();
  q.Cancel();
  try {
    // Rows already fetched may still arrive after Cancel, so the error can come some way into the
    // loop. The bound of 300000 lies above the table's 200000 rows and ends the loop even if
    // neither the error nor the end comes.
    for (int i = 0; i < 300000 && !q.Eof(); ++i) q.Next();
    FAIL() << "a cancelled result must not end as if complete";
  } catch (const MsError& e) {
    // HY008 is the ODBC state for a cancelled operation.
    EXPECT_EQ(e.SqlState(), "HY008");
  }
  q.Close();
  EXPECT_EQ(connection_.CountTableRows("[client].[Order Details]"), 3);
}

// Cancel is called here while the main thread is reading, which is the way a user interface would
// stop a running read.
TEST_F(ClientLayerTest, CancelFromAnotherThread) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.MlBig");
  q.Open();
  // Counted by the reading thread and polled by the cancelling one, hence atomic.
  std::atomic<long long> rows{0};
  // The lambda holds references to rows and q, so the thread has to be joined before either goes
  // out of scope. It waits for 1000 rows so that the cancel falls inside a running result.
  std::thread canceller([&] {
    while (rows.load() < 1000) std::this_thread::yield();
    q.Cancel();
  });
  bool threw = false;
  try {
    // The error is caught and only noted, so that the join below is reached; destroying a thread
    // that is still joinable would end the whole program.
    for (; !q.Eof(); q.Next()) ++rows;
  } catch (const MsError&) {
    threw = true;
  }
  canceller.join();
  EXPECT_TRUE(threw);
  EXPECT_LT(rows.load(), 200000);
  q.Close();
  EXPECT_EQ(connection_.CountTableRows("[client].[Order Details]"), 3);
}

// ---------------------------------------------------------------------------------------

class ConnectTest : public ::testing::Test {
 protected:
  // These tests make their own connections with altered settings, so there is no shared one and no
  // SetUp. The fixture script is all the data they need.
  static void SetUpTestSuite() {
    TestServerProcess::Options options;
    options.scripts = {FixturePath("client_layer.sql")};
    server_ = std::make_unique<TestServerProcess>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TestServerProcess> server_;
};

std::unique_ptr<TestServerProcess> ConnectTest::server_;

TEST_F(ConnectTest, PasswordWithSemicolonConnectsAndDriverIsChosen) {
  ConnectionSettings s = SettingsFor(*server_);
  // A precondition of the test: a semicolon separates attributes in an ODBC connection string, so
  // only a password containing one shows that the value is quoted.
  ASSERT_NE(s.password.find(';'), std::string::npos);
  s.driver.clear();  // the first installed: FreeTDS on this machine
  MsConnection c;
  c.Connect(s);
  EXPECT_TRUE(c.IsConnected());
  // With no driver named, the connection must report the same driver that ChooseDriver picks from
  // the installed ones.
  EXPECT_EQ(c.DriverName(), ChooseDriver(InstalledDrivers()));
  c.Disconnect();
  EXPECT_FALSE(c.IsConnected());
  c.Connect(s);  // again on the same object
  EXPECT_TRUE(c.IsConnected());
}

struct LoginFailure {
  const char* label;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(ConnectionSettings&);
  // SQL Server's number: 18456 for a failed login, 4060 for a database that can't be opened.
  int nativeError;
};

TEST_F(ConnectTest, LoginFailuresCarryTheServerNumberAndNoPassword) {
  const LoginFailure cases[] = {
      {"WrongPassword", [](ConnectionSettings& s) { s.password = "Wrong#Pass;word"; }, 18456},
      {"WrongUser", [](ConnectionSettings& s) { s.user = "nobody"; }, 18456},
      {"UnknownDatabase", [](ConnectionSettings& s) { s.database = "NoSuchDb"; }, 4060},
      // One value, not a second attribute: the server is asked for this whole database name.
      {"SemicolonInDatabase", [](ConnectionSettings& s) { s.database = "QuorSample;Database=master"; }, 4060},
      {"BracesInUser", [](ConnectionSettings& s) { s.user = "tester}PWD={x"; }, 18456},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case, so that one case's change doesn't carry over into the next.
    ConnectionSettings s = SettingsFor(*server_);
    c.change(s);
    MsConnection connection;
    try {
      connection.Connect(s);
      FAIL() << "expected MsError";
    } catch (const MsError& e) {
      bool found = false;
      // The expected number may be in any of the diagnostic records, since one failed login can
      // produce several, so the first alone isn't enough.
      for (const auto& r : e.Records()) found = found || r.nativeError == c.nativeError;
      EXPECT_TRUE(found) << e.what();
      EXPECT_EQ(std::string(e.what()).find(s.password), std::string::npos);
      // In the WrongPassword case s.password is the replaced one, so a fixed text is searched for
      // as well.
      EXPECT_EQ(std::string(e.what()).find("Secret#1"), std::string::npos);
    }
    EXPECT_FALSE(connection.IsConnected());
  }
}

// Each setting the product offers against a server that forces encryption: the ones that can
// encrypt get in and read what a plain server gives; "off" is turned away with a reason.
TEST(EncryptedConnect, EachSettingAgainstAServerThatRequiresEncryption) {
  // Needs a server of its own, because the encryption option is set for the whole server and would
  // affect the other tests.
  TestServerProcess::Options options;
  options.scripts = {FixturePath("client_layer.sql")};
  options.encrypt = "required";
  TestServerProcess server(options);
  struct Case {
    Encryption encryption;
    bool trust;
    bool connects;
  };
  const Case cases[] = {
      {Encryption::Request, false, true},
      {Encryption::Require, true, true},
      {Encryption::Off, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.encryption));
    ConnectionSettings s = SettingsFor(server);
    s.encryption = c.encryption;
    s.trustServerCertificate = c.trust;
    MsConnection connection;
    if (c.connects) {
      connection.Connect(s);
      EXPECT_EQ(connection.CountTableRows("[client].[Order Details]"), 3);
      // The rest of the loop body is for the settings that must be refused.
      continue;
    }
    try {
      connection.Connect(s);
      FAIL() << "expected MsError";
    } catch (const MsError& e) {
      EXPECT_EQ(e.SqlState(), "08001") << e.what();
      // Matches the wording of the message, so a change to that text has to be made here too.
      EXPECT_NE(std::string(e.what()).find("a server that requires encryption closes such connections"),
                std::string::npos)
          << e.what();
      EXPECT_EQ(std::string(e.what()).find(s.password), std::string::npos);
    }
    EXPECT_FALSE(connection.IsConnected());
  }
}

TEST_F(ConnectTest, UnreachableServerFailsWithinTheLoginTimeout) {
  struct Target {
    const char* label;
    int port;
  };
  // Must live through the whole loop, or its port would refuse connections instead of leaving them
  // unanswered. As it is already bound when UnusedLoopbackPort runs, the two targets get different
  // ports.
  SilentListener silent;
  const Target targets[] = {{"NothingListening", UnusedLoopbackPort()}, {"NeverAnswers", silent.Port()}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.label);
    ConnectionSettings s = SettingsFor(*server_);
    // SQL Server addresses put the port after a comma, not a colon.
    s.server = "127.0.0.1," + std::to_string(t.port);
    s.loginTimeoutSeconds = 2;
    MsConnection c;
    auto start = std::chrono::steady_clock::now();
    try {
      c.Connect(s);
      FAIL() << "expected MsError";
    } catch (const MsError& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
      // 08001 when nothing listens, HYT00 when the login timeout expired.
      EXPECT_TRUE(e.SqlState().substr(0, 2) == "08" || e.SqlState() == "HYT00") << e.SqlState() << " " << e.what();
    }
    // Not a speed figure: a hang instead of an error is the fault looked for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(ConnectTest, UnknownDriverIsReported) {
  ConnectionSettings s = SettingsFor(*server_);
  s.driver = "No Such ODBC Driver";
  MsConnection c;
  try {
    c.Connect(s);
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    // unixODBC's driver manager reports a driver library it can't open with state 01000, so the
    // failure comes before any server is contacted.
    EXPECT_EQ(e.SqlState(), "01000") << e.what();
    EXPECT_EQ(std::string(e.what()).find(s.password), std::string::npos);
  }
}

// Opening a query and listing tables throw when there is no connection, whereas CountQueryRows
// gives the same -1 as for a query that fails.
TEST_F(ConnectTest, QueryOnAClosedConnectionFails) {
  MsConnection c;
  MsQuery q(c);
  q.AddSQLLine("SELECT 1");
  EXPECT_THROW(q.Open(), MsError);
  EXPECT_THROW(c.ListUserTables(), MsError);
  EXPECT_EQ(c.CountQueryRows("SELECT 1"), -1);
}

// ---------------------------------------------------------------------------------------

TEST(ConnectionCut, SurfacesAsErrorFromNext) {
  TestServerProcess::Options options;
  options.generated = {"MlBig:5000"};
  // The table has 5000 rows and the server breaks off after 1500, so a result that ends normally
  // can't be complete.
  options.failAfterRows = 1500;
  TestServerProcess server(options);
  MsConnection c;
  c.Connect(SettingsFor(server));
  MsQuery q(c);
  q.AddSQLLine("SELECT * FROM dbo.MlBig");
  long long rows = 0;
  try {
    // Inside the try because the cut may already surface while the query is being opened.
    q.Open();
    for (; !q.Eof(); q.Next()) ++rows;
    FAIL() << "the cut result was reported complete after " << rows << " rows";
  } catch (const MsError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  // An upper bound, not an exact count: rows sent shortly before the cut may be lost with the
  // connection.
  EXPECT_LE(rows, 1500);
}

// ---------------------------------------------------------------------------------------

// The project's sample database (tests/fixtures/sample.sql): dbo.AllTypes described as the
// design's table says, row 1 ("ordinary values") read back exactly, every row readable.
struct SampleColumn {
  const char* name;
  TFieldType type;
  int dataSize;
  const char* row1;
};

// ColBigInt is 2^53 + 1, the first whole number a double can't hold, so a detour through floating
// point would show as ...992. ColBinary is padded with zeros to its 8 bytes, and ColDecimal9 is
// again a decimal described as an integer.
const SampleColumn kSampleAllTypes[] = {
    {"Id", ftInteger, 4, "1"},
    {"ColBit", ftBoolean, 2, "1"},
    {"ColTinyInt", ftWord, 2, "200"},
    {"ColSmallInt", ftSmallint, 2, "-12345"},
    {"ColInt", ftInteger, 4, "123456789"},
    {"ColBigInt", ftLargeint, 8, "9007199254740993"},
    {"ColReal", ftFloat, 8, "3.5"},
    {"ColFloat", ftFloat, 8, "3.14159265358979"},
    {"ColDecimal", ftBCD, 0, "12345.6789012345"},
    {"ColNumeric", ftBCD, 0, "9876.54"},
    {"ColDecimal9", ftInteger, 4, "123456789"},
    {"ColMoney", ftBCD, 0, "1234.5678"},
    {"ColSmallMoney", ftBCD, 0, "12.3400"},
    {"ColDateTime", ftDateTime, 8, "2009-05-10 14:03:07.250000000"},
    {"ColSmallDateTime", ftDateTime, 8, "2009-05-10 14:03:00.000000000"},
    {"ColDate", ftDateTime, 8, "1996-07-04 00:00:00.000000000"},
    {"ColTime", ftWideString, 34, "13:45:30.1234567"},
    {"ColDateTime2", ftDateTime, 8, "2009-05-10 14:03:07.123456700"},
    {"ColDateTimeOffset", ftWideString, 70, "2009-05-10 14:03:07.1234567 +02:00"},
    {"ColChar", ftString, 11, "abc       "},
    {"ColVarChar", ftString, 51, "Hello, World"},
    {"ColVarCharMax", ftMemo, 0, "A longer varchar(max) value"},
    {"ColText", ftMemo, 0, "Some text"},
    {"ColNChar", ftWideString, 22, "äöü       "},
    {"ColNVarChar", ftWideString, 102, "Grüße"},
    {"ColNVarCharMax", ftWideMemo, 0, "Zürich"},
    {"ColNText", ftWideMemo, 0, "ntext value"},
    {"ColXml", ftWideMemo, 0, "<a b=\"1\">x</a>"},
    {"ColBinary", ftBytes, 8, "0x0102030405000000"},
    {"ColVarBinary", ftVarBytes, 16, "0xDEADBEEF"},
    {"ColVarBinaryMax", ftBlob, 0, "0x00FF00FF"},
    {"ColImage", ftBlob, 0, "0x89504E47"},
    {"ColGuid", ftGuid, 39, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
    {"ColTimestamp", ftBytes, 8, "0x00000000000007D1"},
    {"ColVariant", ftVariant, 0, "42"},
};

TEST(SampleDatabase, AllTypesReadsBackAsDocumented) {
  TestServerProcess server;
  MsConnection c;
  c.Connect(SettingsFor(server));
  MsQuery q(c);
  q.AddSQLLine("SELECT * FROM dbo.AllTypes");
  q.Open();
  // Ties the table to the database: a column added to dbo.AllTypes but not listed above fails
  // here.
  ASSERT_EQ(q.FieldCount(), static_cast<int>(std::size(kSampleAllTypes)));
  ASSERT_FALSE(q.Eof());
  for (const auto& col : kSampleAllTypes) {
    SCOPED_TRACE(col.name);
    const MsField* f = q.FindField(col.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FieldType(), col.type) << f->ServerTypeName();
    EXPECT_EQ(f->DataSize(), col.dataSize);
    EXPECT_EQ(NaturalText(*f), col.row1);
  }
  std::vector<std::string> variants, timestamps;
  // Starts on row 1, since the checks above haven't moved the query, so both lists cover all five
  // rows.
  for (; !q.Eof(); q.Next()) {
    variants.push_back(NaturalText(*q.FindField("ColVariant")));
    timestamps.push_back(NaturalText(*q.FindField("ColTimestamp")));
  }
  // A variant takes its text from the type stored in each row: a datetime shows three decimals of
  // a second, unlike the nine NaturalText prints for date-time columns.
  EXPECT_EQ(variants, (std::vector<std::string>{"42", "variant text", "12.345", "2009-05-10 14:03:07.250", "NULL"}));
  EXPECT_EQ(timestamps.size(), 5u);
  // 0x7D5 is 2005, four more than the 2001 of row 1, as expected for the fifth row.
  EXPECT_EQ(timestamps.back(), "0x00000000000007D5");
  auto tables = c.ListUserTables();
  for (const char* t : {"dbo.AllTypes", "sales.Orders", "hr.Employees", "dbo.Order Details", "dbo.Empty"})
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "dbo.Customer Orders"), tables.end()) << "a view";
  EXPECT_EQ(c.CountTableRows("[sales].[Orders]"), 3500);
}

}  // namespace
}  // namespace mssql
