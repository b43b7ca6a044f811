// Logins whose values hold ODBC quoting characters, through unixODBC and the real FreeTDS
// driver against the project's TDS test server: each value logs in as exactly itself, through
// the connection text where it can carry the value and through a private data source where it
// cannot.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "mssql/MsConnection.h"
#include "mssql/PrivateDataSource.h"
#include "tests/support/ServerLogin.h"
#include "tests/support/TestServerProcess.h"

namespace mssql {
namespace {

using testsupport::TestServerProcess;

struct LoginValue {
  const char* label;
  const char* value;
};

void PrintTo(const LoginValue& v, std::ostream* os) { *os << v.label; }

const LoginValue kValues[] = {
    {"ClosingBraceInside", "Pa}ss1"},
    {"SemicolonThenClosingBrace", "Semi;colon}"},
    {"DoubledClosingBrace", "a}}b"},
    {"BracedWord", "{x}"},
    {"BracedWordSemicolonBrace", "{x};y}"},
    {"SecondDatabase", "x};Database={Other"},
    // unixODBC would load the library named by a second Driver= if it read one here.
    {"SecondDriver", "x}=;Driver=/nonexistent/libquor.so;"},
    {"OnlyClosingBrace", "}"},
    {"ClosingBraceSemicolon", "};"},
    {"OnlySemicolon", ";"},
    {"OnlyEquals", "="},
    {"OpeningBraceFirst", "{abc"},
    {"OpeningBraceFirstWithClosing", "{a}b"},
    {"SpaceThenBraces", " {x}"},
    {"BlanksAroundBraceSemicolon", "  a};b  "},
    {"SemicolonAndEquals", "a;UID=b"},
    {"Quotes", "it's \"q\" `b`"},
    {"QuotesBraceSemicolon", "'};\"{"},
    {"NonAscii", "p\u00e4ssw\u00f6rd \u20ac \U0001F600"},
    {"NonAsciiBraceSemicolon", "\u00e4};\u20ac{\U0001F600}"},
    {"LatinOneBlanksBraceSemicolon", " \u00e4};\u00df "},
    {"LineBreakBraceSemicolon", "a\n};b"},
    {"HashAndBrackets", "#[x]};"},
    {"Empty", ""},
};

struct LoginInput {
  const char* label;
  const char* name;  // as the messages name it
  // The same value goes to both sides: this field tells the test server what to expect, and the
  // next one tells the client what to send.
  std::string TestServerProcess::Options::*serverField;
  std::string ConnectionSettings::*settingsField;
};

void PrintTo(const LoginInput& i, std::ostream* os) { *os << i.label; }

const LoginInput kInputs[] = {
    {"Password", "password", &TestServerProcess::Options::password, &ConnectionSettings::password},
    {"User", "user name", &TestServerProcess::Options::user, &ConnectionSettings::user},
    {"Database", "database name", &TestServerProcess::Options::database, &ConnectionSettings::database},
};

ConnectionSettings SettingsFor(const TestServerProcess& server) { return testsupport::FreeTdsLogin(server); }

void ExpectNoSecret(const MsError& e, const std::string& secret) {
  // An empty string is found at position 0 of any text, so without this return the checks below
  // would fail for an empty password.
  if (secret.empty()) return;
  for (const auto& r : e.Records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
  EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
}

using LoginParam = std::tuple<LoginInput, LoginValue>;

// 3 inputs times 12 values, less the empty user and the empty database, gives 34 tests.
std::vector<LoginParam> LoginParams() {
  std::vector<LoginParam> out;
  for (const auto& input : kInputs)
    for (const auto& v : kValues)
      // An empty user asks for a Windows login; an empty database is the login's default.
      if (*v.value != '\0' || input.settingsField == &ConnectionSettings::password) out.emplace_back(input, v);
  return out;
}

bool HasNative(const MsError& e, int native) {
  for (const auto& r : e.Records())
    if (r.nativeError == native) return true;
  return false;
}

class LoginQuotingTest : public ::testing::TestWithParam<LoginParam> {};

TEST_P(LoginQuotingTest, LogsInAsExactlyTheValue) {
  const auto& [input, v] = GetParam();
  TestServerProcess::Options options;
  options.*input.serverField = v.value;
  TestServerProcess server(options);
  ConnectionSettings s = SettingsFor(server);
  ASSERT_EQ(s.*input.settingsField, v.value);
  SCOPED_TRACE(detail::NeedsPrivateDataSource(s, s.driver) ? "private data source" : "connection text");

  MsConnection connection;
  ASSERT_NO_THROW(connection.Connect(s));
  EXPECT_TRUE(connection.IsConnected());
  connection.Execute("SELECT 1");
  connection.Disconnect();
  // One more character in the value is turned away by the server, so the value arrived whole;
  // the error never holds the password.
  ConnectionSettings wrong = s;
  wrong.*input.settingsField += "x";
  try {
    connection.Connect(wrong);
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    EXPECT_TRUE(HasNative(e, input.settingsField == &ConnectionSettings::database ? 4060 : 18456)) << e.what();
    ExpectNoSecret(e, wrong.password);
  }
  EXPECT_FALSE(connection.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Values, LoginQuotingTest,
                         ::testing::ValuesIn(LoginParams()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

TEST(LoginQuoting, DatabaseNameCannotSwitchToAnotherDatabase) {
  TestServerProcess::Options options;
  options.database = "Other";
  TestServerProcess server(options);
  ConnectionSettings s = SettingsFor(server);
  s.database = "x};Database={Other";
  MsConnection connection;
  try {
    connection.Connect(s);
    FAIL() << "connected to the database the name smuggled in";
  } catch (const MsError& e) {
    EXPECT_TRUE(HasNative(e, 4060)) << e.what();
    ExpectNoSecret(e, s.password);
  }
  EXPECT_FALSE(connection.IsConnected());
}

// Both routes fail a wrong password with the same records, none holding the password.
TEST(LoginQuoting, AWrongPasswordReadsAlikeOnBothRoutes) {
  TestServerProcess server;
  ConnectionSettings text = SettingsFor(server);
  text.password = "wrong;one";
  ConnectionSettings dsn = SettingsFor(server);
  dsn.password = "wrong};one";
  ASSERT_FALSE(detail::NeedsPrivateDataSource(text, text.driver));
  ASSERT_TRUE(detail::NeedsPrivateDataSource(dsn, dsn.driver));
  auto failure = [](const ConnectionSettings& s) {
    MsConnection connection;
    try {
      connection.Connect(s);
    } catch (const MsError& e) {
      ExpectNoSecret(e, s.password);
      std::vector<std::tuple<std::string, int, std::string>> records;
      for (const auto& r : e.Records()) records.emplace_back(r.sqlState, r.nativeError, r.message);
      return records;
    }
    ADD_FAILURE() << "logged in with a wrong password";
    return std::vector<std::tuple<std::string, int, std::string>>{};
  };
  auto viaText = failure(text);
  EXPECT_FALSE(viaText.empty());
  EXPECT_EQ(failure(dsn), viaText);
}

// A NUL cannot reach the driver on either route.
TEST(LoginQuoting, ANulCharacterIsRefusedBeforeConnecting) {
  for (const auto& input : kInputs) {
    for (const char* tail : {"", "};"}) {
      ConnectionSettings s;
      s.server = "127.0.0.1,1";
      s.user = "u";
      s.database = "d";
      s.driver = "FreeTDS";
      s.*input.settingsField = std::string("a\0b", 3) + tail;
      SCOPED_TRACE(std::string(input.label) + tail);
      MsConnection connection;
      try {
        connection.Connect(s);
        FAIL() << "expected MsError";
      } catch (const MsError& e) {
        EXPECT_EQ(e.what(), std::string("The ") + input.name + " contains a NUL character.");
        EXPECT_EQ(e.SqlState(), "HY000");
      }
    }
  }
}

}  // namespace
}  // namespace mssql
