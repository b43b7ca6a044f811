#include <gtest/gtest.h>

#include "mssql/MsConnection.h"

namespace mssql {
namespace {

struct ConnectionCase {
  const char* label;
  ConnectionSettings settings;
  const char* driver;
  const char* expected;
};

// Keeps the listed test names short: the label says which case failed.
void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.label; }


ConnectionSettings S(const char* server, const char* database, const char* user, const char* password) {
  ConnectionSettings s;
  s.server = server;
  s.database = database;
  s.user = user;
  s.password = password;
  return s;
}

class BuildConnectionStringTest : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(BuildConnectionStringTest, GivesExactText) {
  const auto& c = GetParam();
  EXPECT_EQ(BuildConnectionString(c.settings, c.driver), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BuildConnectionStringTest,
    ::testing::Values(
        ConnectionCase{"FreeTdsHostOnly", S("db1", "Sales", "sa", "pw"), "FreeTDS",
                       "Driver={FreeTDS};Server={db1};Database={Sales};UID={sa};PWD={pw};"
                       "TDS_Version=7.4;ClientCharset=UTF-8"},
        ConnectionCase{"FreeTdsPortSplit", S("127.0.0.1,14330", "QuorSample", "tester", "x"), "FreeTDS",
                       "Driver={FreeTDS};Server={127.0.0.1};Port={14330};Database={QuorSample};UID={tester};"
                       "PWD={x};TDS_Version=7.4;ClientCharset=UTF-8"},
        ConnectionCase{"FreeTdsTcpPrefixAndBlankPort", S("tcp:host, 1433 ", "d", "u", "p"), "FreeTDS",
                       "Driver={FreeTDS};Server={host};Port={1433};Database={d};UID={u};PWD={p};"
                       "TDS_Version=7.4;ClientCharset=UTF-8"},
        ConnectionCase{"FreeTdsInstanceStaysInServer", S("host\\SQLEXPRESS", "d", "u", "p"), "FreeTDS",
                       "Driver={FreeTDS};Server={host\\SQLEXPRESS};Database={d};UID={u};PWD={p};"
                       "TDS_Version=7.4;ClientCharset=UTF-8"},
        ConnectionCase{"SemicolonCannotAddAttribute", S("h", "d", "u", "a;UID={x}"), "FreeTDS",
                       "Driver={FreeTDS};Server={h};Database={d};UID={u};PWD={a;UID={x}}};"
                       "TDS_Version=7.4;ClientCharset=UTF-8"},
        ConnectionCase{"ClosingBracesDoubledEverywhere", S("h}", "d}b", "u}};", "}"), "FreeTDS",
                       "Driver={FreeTDS};Server={h}}};Database={d}}b};UID={u}}}};};PWD={}}};"
                       "TDS_Version=7.4;ClientCharset=UTF-8"},
        ConnectionCase{"EmptyPasswordAndDatabase", S("h", "", "u", ""), "FreeTDS",
                       "Driver={FreeTDS};Server={h};UID={u};PWD={};TDS_Version=7.4;ClientCharset=UTF-8"},
        ConnectionCase{"MicrosoftHostPort", S("db1,1444", "Sales", "sa", "pw"), "ODBC Driver 18 for SQL Server",
                       "Driver={ODBC Driver 18 for SQL Server};Server={tcp:db1,1444};Database={Sales};UID={sa};"
                       "PWD={pw};Encrypt=yes;TrustServerCertificate=yes"},
        ConnectionCase{"MicrosoftInstanceAndPrefix", S("TCP:db1\\INST", "Sales", "sa", "pw"),
                       "ODBC Driver 17 for SQL Server",
                       "Driver={ODBC Driver 17 for SQL Server};Server={tcp:db1\\INST};Database={Sales};UID={sa};"
                       "PWD={pw};Encrypt=yes;TrustServerCertificate=yes"},
        ConnectionCase{"Utf8Untouched", S("h", "Ventes€", "usér", "pässwörd🙂"), "FreeTDS",
                       "Driver={FreeTDS};Server={h};Database={Ventes€};UID={usér};PWD={pässwörd🙂};"
                       "TDS_Version=7.4;ClientCharset=UTF-8"}),
    [](const auto& info) { return std::string(info.param.label); });

// A value in braces ends at a '}' that is not doubled; everything between is one value.
std::vector<std::pair<std::string, std::string>> ParseOdbcAttributes(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t eq = text.find('=', i);
    std::string key = text.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (text[i] == '{') {
      ++i;
      for (;;) {
        if (text[i] == '}' && i + 1 < text.size() && text[i + 1] == '}') {
          value += '}';
          i += 2;
        } else if (text[i] == '}') {
          ++i;
          break;
        } else {
          value += text[i++];
        }
      }
    } else {
      std::size_t semi = text.find(';', i);
      value = text.substr(i, semi - i);
      i = semi == std::string::npos ? text.size() : semi;
    }
    out.emplace_back(key, value);
    if (i < text.size() && text[i] == ';') ++i;
  }
  return out;
}

TEST(BuildConnectionString, HostileInputsStayOneValueEach) {
  const char* hostile[] = {"a;UID={x}", "}", "x};Driver={evil", "p=q;r", "{{}}", "};PWD={", " ;"};
  for (const char* h : hostile) {
    SCOPED_TRACE(h);
    ConnectionSettings s = S("srv", h, h, h);
    auto attributes = ParseOdbcAttributes(BuildConnectionString(s, "FreeTDS"));
    ASSERT_EQ(attributes.size(), 7u);
    EXPECT_EQ(attributes[0], (std::pair<std::string, std::string>{"Driver", "FreeTDS"}));
    EXPECT_EQ(attributes[2], (std::pair<std::string, std::string>{"Database", h}));
    EXPECT_EQ(attributes[3], (std::pair<std::string, std::string>{"UID", h}));
    EXPECT_EQ(attributes[4], (std::pair<std::string, std::string>{"PWD", h}));
  }
}

TEST(BuildConnectionString, RejectsBadPortAndNulCharacter) {
  for (const char* server : {"h,", "h,abc", "h,0", "h,65536", "h,12,3"}) {
    SCOPED_TRACE(server);
    EXPECT_THROW(BuildConnectionString(S(server, "d", "u", "p"), "FreeTDS"), MsError);
  }
  ConnectionSettings nul = S("h", "d", "u", "p");
  nul.password = std::string("a\0b", 3);
  try {
    BuildConnectionString(nul, "FreeTDS");
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    EXPECT_STREQ(e.what(), "The password contains a NUL character.");
  }
}

TEST(ChooseDriver, PrefersMicrosoftThenFreeTds) {
  EXPECT_EQ(ChooseDriver({"FreeTDS", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"}),
            "ODBC Driver 18 for SQL Server");
  EXPECT_EQ(ChooseDriver({"PostgreSQL", "FreeTDS", "ODBC Driver 17 for SQL Server"}),
            "ODBC Driver 17 for SQL Server");
  EXPECT_EQ(ChooseDriver({"SQLite3", "FreeTDS"}), "FreeTDS");
  try {
    ChooseDriver({"SQLite3", "PostgreSQL Unicode"});
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    EXPECT_EQ(e.SqlState(), "IM002");
  }
}

TEST(InstalledDrivers, ListsTheRegisteredFreeTds) {
  auto drivers = InstalledDrivers();
  EXPECT_NE(std::find(drivers.begin(), drivers.end(), "FreeTDS"), drivers.end());
}

TEST(MsError, JoinsEveryRecordAndReportsFirstState) {
  MsError e({Diagnostic{"01000", 0, "[FreeTDS][SQL Server]Changed database context"},
             Diagnostic{"42S02", 208, "[FreeTDS][SQL Server]Invalid object name 'x'."},
             Diagnostic{"42000", 8180, "[FreeTDS][SQL Server]Statement(s) could not be prepared."}});
  EXPECT_STREQ(e.what(),
               "[FreeTDS][SQL Server]Changed database context\n"
               "[FreeTDS][SQL Server]Invalid object name 'x'.\n"
               "[FreeTDS][SQL Server]Statement(s) could not be prepared.");
  EXPECT_EQ(e.SqlState(), "01000");
  EXPECT_EQ(e.NativeError(), 208);
  EXPECT_EQ(e.Records().size(), 3u);
  MsError own("HY008", "Operation canceled");
  EXPECT_STREQ(own.what(), "Operation canceled");
  EXPECT_EQ(own.NativeError(), 0);
}

}  // namespace
}  // namespace mssql
