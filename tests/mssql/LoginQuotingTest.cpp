// Logins whose values hold ODBC quoting characters, through unixODBC and the real FreeTDS
// driver against the project's TDS test server: each value either logs in as exactly itself
// or is refused before connecting.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "mssql/MsConnection.h"
#include "tests/support/ServerLogin.h"
#include "tests/support/TestServerProcess.h"

namespace mssql {
namespace {

using testsupport::TestServerProcess;

// ConnectionStringTest.cpp holds its own copies of these two message endings, so a change of
// wording has to be made in both.
constexpr const char* kHasBraceSemicolon = " contains '};', which the FreeTDS driver cannot accept.";
constexpr const char* kBraceWithSemicolonOrOpening =
    " contains '}' together with ';' or a leading '{', which the FreeTDS driver cannot accept.";

// `refusal` ends the message after "The <input>"; nullptr when the value logs in.
struct LoginValue {
  const char* label;
  const char* value;
  const char* refusal;
};

void PrintTo(const LoginValue& v, std::ostream* os) { *os << v.label; }

// "a;UID=b" logs in because it has no '}': braces around it keep the ';' inside the value. Values
// such as "a}}b" log in written bare.
const LoginValue kValues[] = {
    {"ClosingBraceInside", "Pa}ss1", nullptr},
    {"SemicolonThenClosingBrace", "Semi;colon}", kBraceWithSemicolonOrOpening},
    {"DoubledClosingBrace", "a}}b", nullptr},
    {"BracedWord", "{x}", kBraceWithSemicolonOrOpening},
    {"SecondDatabase", "x};Database={Other", kHasBraceSemicolon},
    // unixODBC would load the library named by a second Driver= if it read one here.
    {"SecondDriver", "x}=;Driver=/nonexistent/libquor.so;", kBraceWithSemicolonOrOpening},
    {"OnlyClosingBrace", "}", nullptr},
    {"OnlySemicolon", ";", nullptr},
    {"OpeningBraceFirst", "{abc", nullptr},
    {"SpaceThenBraces", " {x}", nullptr},
    {"SemicolonAndEquals", "a;UID=b", nullptr},
    {"Empty", "", nullptr},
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

class LoginQuotingTest : public ::testing::TestWithParam<LoginParam> {};

// An accepted value has to log in, and the same login with a changed password has to fail at the
// server. A refused value has to fail with the builder's own message.
TEST_P(LoginQuotingTest, LogsInAsExactlyTheValueOrIsRefusedBeforeConnecting) {
  const auto& [input, v] = GetParam();
  TestServerProcess::Options options;
  // Set before the server is constructed, because the options are handed to its constructor.
  options.*input.serverField = v.value;
  TestServerProcess server(options);
  ConnectionSettings s = SettingsFor(server);
  // Makes sure the value really reached the settings. Otherwise a login could succeed with some
  // other value and prove nothing about quoting.
  ASSERT_EQ(s.*input.settingsField, v.value);

  MsConnection connection;
  if (!v.refusal) {
    ASSERT_NO_THROW(connection.Connect(s));
    EXPECT_TRUE(connection.IsConnected());
    // The same connection object is used again for the wrong password, so the first login is
    // closed before that.
    connection.Disconnect();
    // The same text with another password is turned away by the server, without the password.
    ConnectionSettings wrong = s;
    // The added letter is not a quoting character, so the changed password is still accepted by
    // the builder and the failure has to come from the login.
    wrong.password += "x";
    try {
      connection.Connect(wrong);
      FAIL() << "expected MsError";
    } catch (const MsError& e) {
      bool loginFailed = false;
      // 18456 is SQL Server's "Login failed" error. All records are searched, so its place among
      // them does not matter.
      for (const auto& r : e.Records()) loginFailed = loginFailed || r.nativeError == 18456;
      EXPECT_TRUE(loginFailed) << e.what();
      ExpectNoSecret(e, wrong.password);
    }
    EXPECT_FALSE(connection.IsConnected());
    return;
  }
  try {
    connection.Connect(s);
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    EXPECT_EQ(e.what(), std::string("The ") + input.name + v.refusal);
    EXPECT_EQ(e.SqlState(), "HY000");
    // No server error number: together with the exact message this shows that the refusal came
    // from the client side.
    EXPECT_EQ(e.NativeError(), 0);
    ExpectNoSecret(e, s.password);
  }
  EXPECT_FALSE(connection.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Values, LoginQuotingTest,
                         ::testing::ValuesIn(LoginParams()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// The server knows the database "Other". If the name were read as two Database attributes, the
// login could reach it and Connect would succeed.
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
    bool refusedHere = std::string(e.what()) == std::string("The database name") + kHasBraceSemicolon;
    bool serverSaysUnknown = false;
    for (const auto& r : e.Records()) serverSaysUnknown = serverSaysUnknown || r.nativeError == 4060;
    // Either outcome keeps the name in one piece: the builder refuses it, or the server receives
    // it whole and answers 4060, its error for a database it cannot open.
    EXPECT_TRUE(refusedHere || serverSaysUnknown) << e.what();
    ExpectNoSecret(e, s.password);
  }
  EXPECT_FALSE(connection.IsConnected());
}

}  // namespace
}  // namespace mssql
