/*
 * Pins the exact ODBC connection text that BuildConnectionString gives for FreeTDS and for
 * Microsoft's drivers, and checks driver choice and the MsError accessors. Tables of settings feed
 * parameterized tests that compare whole strings, so the order and spelling of the attributes
 * count as much as the quoting. The hostile inputs take a second path: the built text is read back
 * by two small parsers with different brace rules, and a value has to come out of both intact or
 * be refused with MsError. None of these tests calls Connect, but the InstalledDrivers test needs
 * FreeTDS registered on the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <vector>

#include "mssql/MsConnection.h"

namespace mssql {
namespace {

// `driver` picks the family whose format applies, and `expected` is the whole text, so a new or
// moved attribute breaks each row of that family.
struct ConnectionCase {
  const char* label;
  ConnectionSettings settings;
  const char* driver;
  const char* expected;
};

// Keeps the listed test names short: the label says which case failed.
void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.label; }


// Sets just these four fields and leaves encryption and trustServerCertificate at their defaults.
// The expected texts built on it therefore pin those defaults too: Encryption=request for FreeTDS,
// Encrypt=yes;TrustServerCertificate=yes for Microsoft. The arguments must not be null, because
// they are assigned to strings.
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
                       "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request"},
        ConnectionCase{"FreeTdsPortSplit", S("127.0.0.1,14330", "QuorSample", "tester", "x"), "FreeTDS",
                       "Driver={FreeTDS};Server={127.0.0.1};Port={14330};Database={QuorSample};UID={tester};"
                       "PWD={x};TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request"},
        ConnectionCase{"FreeTdsTcpPrefixAndBlankPort", S("tcp:host, 1433 ", "d", "u", "p"), "FreeTDS",
                       "Driver={FreeTDS};Server={host};Port={1433};Database={d};UID={u};PWD={p};"
                       "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request"},
        ConnectionCase{"FreeTdsInstanceStaysInServer", S("host\\SQLEXPRESS", "d", "u", "p"), "FreeTDS",
                       "Driver={FreeTDS};Server={host\\SQLEXPRESS};Database={d};UID={u};PWD={p};"
                       "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request"},
        ConnectionCase{"SemicolonCannotAddAttribute", S("h", "d", "u", "a;UID={x}"),
                       "ODBC Driver 18 for SQL Server",
                       "Driver={ODBC Driver 18 for SQL Server};Server={tcp:h};Database={d};UID={u};"
                       "PWD={a;UID={x}}};Encrypt=yes;TrustServerCertificate=yes"},
        ConnectionCase{"ClosingBracesDoubledEverywhere", S("h}", "d}b", "u}};", "}"),
                       "ODBC Driver 18 for SQL Server",
                       "Driver={ODBC Driver 18 for SQL Server};Server={tcp:h}}};Database={d}}b};"
                       "UID={u}}}};};PWD={}}};Encrypt=yes;TrustServerCertificate=yes"},
        ConnectionCase{"FreeTdsClosingBracesGoBare", S("h}", "d}b", "u}}", "}"), "FreeTDS",
                       "Driver={FreeTDS};Server=h};Database=d}b;UID=u}};PWD=};"
                       "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request"},
        ConnectionCase{"EmptyPasswordAndDatabase", S("h", "", "u", ""), "FreeTDS",
                       "Driver={FreeTDS};Server={h};UID={u};PWD={};TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request"},
        ConnectionCase{"MicrosoftHostPort", S("db1,1444", "Sales", "sa", "pw"), "ODBC Driver 18 for SQL Server",
                       "Driver={ODBC Driver 18 for SQL Server};Server={tcp:db1,1444};Database={Sales};UID={sa};"
                       "PWD={pw};Encrypt=yes;TrustServerCertificate=yes"},
        ConnectionCase{"MicrosoftInstanceAndPrefix", S("TCP:db1\\INST", "Sales", "sa", "pw"),
                       "ODBC Driver 17 for SQL Server",
                       "Driver={ODBC Driver 17 for SQL Server};Server={tcp:db1\\INST};Database={Sales};UID={sa};"
                       "PWD={pw};Encrypt=yes;TrustServerCertificate=yes"},
        ConnectionCase{"Utf8Untouched", S("h", "Ventes€", "usér", "pässwörd🙂"), "FreeTDS",
                       "Driver={FreeTDS};Server={h};Database={Ventes€};UID={usér};PWD={pässwörd🙂};"
                       "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request"}),
    [](const auto& info) { return std::string(info.param.label); });

// One value of every attribute that comes from the settings, as each driver family gets it.
// `freeTds` is the FreeTDS form, or nullptr when FreeTDS cannot take the value; `refusal` then
// ends the message that follows "The <input>".
struct QuotingCase {
  const char* label;
  const char* value;
  const char* freeTds;
  // Read only when `freeTds` is nullptr, and then it must be set, since the test appends it to a
  // string.
  const char* refusal;
  // The complete form with its outer braces. It has no refusal beside it: this family takes each
  // value in the table.
  const char* microsoft;
};

void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.label; }

constexpr const char* kHasBraceSemicolon = " contains '};', which the FreeTDS driver cannot accept.";
// The '};' message wins when both could apply: "x};Database={Other" also has '}' together with
// ';', yet it gets the first text. "x}=;Driver=..." has the two characters apart and gets this
// one.
constexpr const char* kBraceWithSemicolonOrOpening =
    " contains '}' together with ';' or a leading '{', which the FreeTDS driver cannot accept.";

// Microsoft's form wraps the value in braces and doubles each '}': "a}}b" becomes "{a}}}}b}".
// FreeTDS has three outcomes. Without a '}' the value goes in braces as it is ("{abc" becomes
// "{{abc}"); with a '}' but no ';' and no leading '{' it goes bare ("Pa}ss1"); otherwise it is
// refused. " {x}" goes bare because its first character is a space, not the brace.
const QuotingCase kQuotingCases[] = {
    {"ClosingBraceInside", "Pa}ss1", "Pa}ss1", nullptr, "{Pa}}ss1}"},
    {"SemicolonThenClosingBrace", "Semi;colon}", nullptr, kBraceWithSemicolonOrOpening, "{Semi;colon}}}"},
    {"DoubledClosingBrace", "a}}b", "a}}b", nullptr, "{a}}}}b}"},
    {"BracedWord", "{x}", nullptr, kBraceWithSemicolonOrOpening, "{{x}}}"},
    {"SecondDatabase", "x};Database={Other", nullptr, kHasBraceSemicolon, "{x}};Database={Other}"},
    {"SecondDriver", "x}=;Driver=/nonexistent/libquor.so;", nullptr, kBraceWithSemicolonOrOpening,
     "{x}}=;Driver=/nonexistent/libquor.so;}"},
    {"OnlyClosingBrace", "}", "}", nullptr, "{}}}"},
    {"OnlySemicolon", ";", "{;}", nullptr, "{;}"},
    {"OpeningBraceFirst", "{abc", "{{abc}", nullptr, "{{abc}"},
    {"SpaceThenBraces", " {x}", " {x}", nullptr, "{ {x}}}"},
    {"Empty", "", "{}", nullptr, "{}"},
};

struct QuotedInput {
  const char* label;
  const char* name;  // as the messages name it
  // A member pointer, so one test body can write the value into whichever setting is under test
  // and also tell which attribute should show it.
  std::string ConnectionSettings::*field;
};

void PrintTo(const QuotedInput& i, std::ostream* os) { *os << i.label; }

// The server is not in this list: its Microsoft form gains "tcp:" inside the braces, which the
// `microsoft` column does not hold.
const QuotedInput kQuotedInputs[] = {
    {"Database", "database name", &ConnectionSettings::database},
    {"User", "user name", &ConnectionSettings::user},
    {"Password", "password", &ConnectionSettings::password},
};

using QuotingParam = std::tuple<QuotedInput, QuotingCase>;

// Pairs 3 inputs with 11 values and drops one pair, the empty database, which leaves 32 tests.
std::vector<QuotingParam> QuotingParams() {
  std::vector<QuotingParam> out;
  for (const auto& input : kQuotedInputs)
    for (const auto& c : kQuotingCases)
      // An empty database is left out of the text (see EmptyPasswordAndDatabase).
      if (*c.value != '\0' || input.field != &ConnectionSettings::database) out.emplace_back(input, c);
  return out;
}

class QuotingTest : public ::testing::TestWithParam<QuotingParam> {};

// Puts one value into one setting and leaves the others at h, d, u and p, so a change in the text
// beyond the attribute under test fails as well.
TEST_P(QuotingTest, GivesExactTextOrRefuses) {
  const auto& [input, c] = GetParam();
  ConnectionSettings s = S("h", "d", "u", "p");
  s.*input.field = c.value;
  // Gives the quoted form for the attribute under test and the plain one for the rest. With User
  // and "a}}b" the Microsoft text holds Database={d};UID={a}}}}b};PWD={p}.
  auto form = [&](std::string ConnectionSettings::*field, const char* quoted, const char* plain) {
    return std::string(input.field == field ? quoted : plain);
  };

  EXPECT_EQ(BuildConnectionString(s, "ODBC Driver 17 for SQL Server"),
            "Driver={ODBC Driver 17 for SQL Server};Server={tcp:h};Database=" +
                form(&ConnectionSettings::database, c.microsoft, "{d}") +
                ";UID=" + form(&ConnectionSettings::user, c.microsoft, "{u}") +
                ";PWD=" + form(&ConnectionSettings::password, c.microsoft, "{p}") +
                ";Encrypt=yes;TrustServerCertificate=yes");

  if (c.freeTds) {
    EXPECT_EQ(BuildConnectionString(s, "FreeTDS"),
              "Driver={FreeTDS};Server={h};Database=" + form(&ConnectionSettings::database, c.freeTds, "{d}") +
                  ";UID=" + form(&ConnectionSettings::user, c.freeTds, "{u}") +
                  ";PWD=" + form(&ConnectionSettings::password, c.freeTds, "{p}") +
                  ";TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request");
    return;
  }
  try {
    BuildConnectionString(s, "FreeTDS");
    // Without this a call that does not throw would pass. FAIL records the failure and returns, so
    // the catch below does not swallow it.
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    EXPECT_EQ(e.what(), std::string("The ") + input.name + c.refusal);
    EXPECT_EQ(e.SqlState(), "HY000");
  }
}

INSTANTIATE_TEST_SUITE_P(Values, QuotingTest,
                         ::testing::ValuesIn(QuotingParams()),
                         [](const auto& info) {
                           // Both labels are needed for a unique name, as in User_BracedWord,
                           // because each value appears under several inputs.
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// The server and the driver name meet the same two refusals as the other values, each under its
// own name in the message. "{h}" is refused for its leading '{' together with a '}', even though
// it has no ';'.
TEST(BuildConnectionString, FreeTdsRefusesServerAndDriverNamesItCannotRead) {
  struct Refusal {
    const char* server;
    const char* driver;
    const char* message;
  };
  const Refusal cases[] = {
      {"h};Database={Other", "FreeTDS", "The server name contains '};', which the FreeTDS driver cannot accept."},
      {"{h}", "FreeTDS",
       "The server name contains '}' together with ';' or a leading '{', which the FreeTDS driver cannot "
       "accept."},
      {"h", "FreeTDS};Driver={Other",
       "The driver name contains '};', which the FreeTDS driver cannot accept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    try {
      BuildConnectionString(S(c.server, "d", "u", "p"), c.driver);
      FAIL() << "expected MsError";
    } catch (const MsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The ODBC rule, as unixODBC and Microsoft's drivers read the text (and FreeTDS from 1.4 on):
// a value in braces ends at a '}' that is not doubled; everything between is one value.
Attributes ParseOdbcAttributes(const std::string& text) {
  // A list of pairs rather than a map: a repeated key stays visible as an extra entry, which is
  // how a smuggled second Driver or UID would show up.
  Attributes out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Expects text in which each attribute has a '=' and each opening brace is closed.
    std::size_t eq = text.find('=', i);
    std::string key = text.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (text[i] == '{') {
      ++i;
      for (;;) {
        // The doubled brace has to be tested before the single one, or the value would end at its
        // first half. "{Pa}}ss1}" reads as "Pa}ss1".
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
      // When no ';' follows, the length is far too large and substr cuts it at the end of the
      // text.
      value = text.substr(i, semi - i);
      i = semi == std::string::npos ? text.size() : semi;
    }
    out.emplace_back(key, value);
    if (i < text.size() && text[i] == ';') ++i;
  }
  return out;
}

// FreeTDS 1.3's odbc_parse_connect_string: a value in braces ends at the first "};" (or runs
// to the end of the text) and "}}" stays two characters; a bare value ends at ';'.
Attributes ParseFreeTds13Attributes(const std::string& text) {
  Attributes out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ';') ++i;
    std::size_t eq = text.find('=', i);
    // Text without a further '=' holds no attribute, so reading stops there.
    if (eq == std::string::npos) break;
    while (i < eq && text[i] == ' ') ++i;
    std::string key = text.substr(i, eq - i);
    i = eq + 1;
    std::size_t end;
    if (i < text.size() && text[i] == '{') {
      ++i;
      // Nothing is undoubled here: "{Pa}}ss1};" gives "Pa}}ss1", where the ODBC rule gives
      // "Pa}ss1". That difference is why a value with '}' reads the same in both parsers only when
      // it is written bare.
      end = text.find("};", i);
    } else {
      end = text.find(';', i);
    }
    if (end == std::string::npos) end = text.size();
    out.emplace_back(key, text.substr(i, end - i));
    i = end;
    if (i >= text.size()) break;
    // A braced value stops at its '}', so two characters are passed over, the brace and the ';'. A
    // bare value stops at the ';' itself and needs only the step below.
    if (text[i] == '}') ++i;
    ++i;
  }
  return out;
}

// No entry may be empty: each one also serves as the database, and an empty database drops its
// attribute and shifts the indexes the tests below use.
const char* const kHostileInputs[] = {
    "a;UID={x}", "}", "x};Driver={evil", "p=q;r", "{{}}", "};PWD={", " ;", "Pa}ss1", "Semi;colon}", "a}}b",
    "{x}", "x};Database={Other", ";", "x}=;Driver=/nonexistent/libquor.so;", "}}", "{", "{abc", "a}b}c",
    "}{", "a}=b"};

TEST(BuildConnectionString, HostileInputsStayOneValueEachForMicrosoftDrivers) {
  for (const char* h : kHostileInputs) {
    SCOPED_TRACE(h);
    ConnectionSettings s = S("srv", h, h, h);
    auto attributes = ParseOdbcAttributes(BuildConnectionString(s, "ODBC Driver 18 for SQL Server"));
    // Driver, Server, Database, UID, PWD, Encrypt and TrustServerCertificate. A value that broke
    // out of its braces would change the count, and the ASSERT stops before the indexes below
    // could run past the end.
    ASSERT_EQ(attributes.size(), 7u);
    EXPECT_EQ(attributes[0], (std::pair<std::string, std::string>{"Driver", "ODBC Driver 18 for SQL Server"}));
    EXPECT_EQ(attributes[2], (std::pair<std::string, std::string>{"Database", h}));
    EXPECT_EQ(attributes[3], (std::pair<std::string, std::string>{"UID", h}));
    EXPECT_EQ(attributes[4], (std::pair<std::string, std::string>{"PWD", h}));
  }
}

// For FreeTDS the driver manager and the driver read the same text: either every reader gets
// each value intact, or the text is refused.
TEST(BuildConnectionString, HostileInputsStayOneValueEachForFreeTdsOrAreRefused) {
  int refused = 0;
  for (const char* h : kHostileInputs) {
    SCOPED_TRACE(h);
    ConnectionSettings s = S("srv", h, h, h);
    std::string text;
    try {
      // The same value sits in three attributes, so one refusal covers the whole text and there is
      // nothing left to parse.
      text = BuildConnectionString(s, "FreeTDS");
    } catch (const MsError&) {
      ++refused;
      continue;
    }
    for (const auto& attributes : {ParseOdbcAttributes(text), ParseFreeTds13Attributes(text)}) {
      // The five attributes up to PWD, then TDS_Version, ClientCharset, PacketSize and Encryption.
      // The server "srv" has no port, so no Port attribute joins them.
      ASSERT_EQ(attributes.size(), 9u) << text;
      EXPECT_EQ(attributes[0], (std::pair<std::string, std::string>{"Driver", "FreeTDS"}));
      EXPECT_EQ(attributes[2], (std::pair<std::string, std::string>{"Database", h}));
      EXPECT_EQ(attributes[3], (std::pair<std::string, std::string>{"UID", h}));
      EXPECT_EQ(attributes[4], (std::pair<std::string, std::string>{"PWD", h}));
    }
  }
  // Both outcomes must occur. Without the upper bound a builder that refused each input would
  // pass, since the loop would skip all the parsing checks.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, static_cast<int>(std::size(kHostileInputs)));
}

// What each encryption setting becomes for each driver family; a certificate check FreeTDS
// cannot make is refused rather than silently skipped.
TEST(BuildConnectionString, EncryptionSettingsAsEachDriverReadsThem) {
  struct Case {
    Encryption encryption;
    bool trust;
    const char* freeTds;    // the text's tail, or nullptr when refused
    const char* microsoft;  // the text's tail
  };
  // The trust flag changes the text only under Require. Request and Off give
  // TrustServerCertificate=yes even with trust false, and Require without trust is the one row
  // FreeTDS refuses.
  const Case cases[] = {
      {Encryption::Request, false, ";Encryption=request", ";Encrypt=yes;TrustServerCertificate=yes"},
      {Encryption::Request, true, ";Encryption=request", ";Encrypt=yes;TrustServerCertificate=yes"},
      {Encryption::Require, false, nullptr, ";Encrypt=yes;TrustServerCertificate=no"},
      {Encryption::Require, true, ";Encryption=require", ";Encrypt=yes;TrustServerCertificate=yes"},
      {Encryption::Off, false, ";Encryption=off", ";Encrypt=no;TrustServerCertificate=yes"},
      {Encryption::Off, true, ";Encryption=off", ";Encrypt=no;TrustServerCertificate=yes"},
  };
  for (const Case& c : cases) {
    // The trace shows the number of the enumerator, with " trusted" added when the flag is set, to
    // tell the two rows of each setting apart.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.encryption)) + (c.trust ? " trusted" : ""));
    ConnectionSettings s = S("h", "d", "u", "p");
    s.encryption = c.encryption;
    s.trustServerCertificate = c.trust;
    EXPECT_EQ(BuildConnectionString(s, "ODBC Driver 18 for SQL Server"),
              std::string("Driver={ODBC Driver 18 for SQL Server};Server={tcp:h};Database={d};UID={u};"
                          "PWD={p}") + c.microsoft);
    if (c.freeTds) {
      EXPECT_EQ(BuildConnectionString(s, "FreeTDS"),
                std::string("Driver={FreeTDS};Server={h};Database={d};UID={u};PWD={p};"
                            "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767") + c.freeTds);
      continue;
    }
    try {
      BuildConnectionString(s, "FreeTDS");
      FAIL() << "expected MsError";
    } catch (const MsError& e) {
      EXPECT_EQ(e.SqlState(), "HY000");
      // Only part of the message is matched, so the words around it may change freely.
      EXPECT_NE(std::string(e.what()).find("cannot check the server's certificate"), std::string::npos)
          << e.what();
    }
  }
}

TEST(BuildConnectionString, RejectsBadPortAndNulCharacter) {
  // In turn: no port, not a number, below and above the range 1 to 65535, and a second comma.
  for (const char* server : {"h,", "h,abc", "h,0", "h,65536", "h,12,3"}) {
    SCOPED_TRACE(server);
    EXPECT_THROW(BuildConnectionString(S(server, "d", "u", "p"), "FreeTDS"), MsError);
  }
  ConnectionSettings nul = S("h", "d", "u", "p");
  // The length is given because a plain literal would end at the NUL and leave just "a". S cannot
  // pass such a value, as it takes C strings.
  nul.password = std::string("a\0b", 3);
  try {
    BuildConnectionString(nul, "FreeTDS");
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    EXPECT_STREQ(e.what(), "The password contains a NUL character.");
  }
}

// The order of the installed list does not decide: FreeTDS stands first here and driver 18 still
// wins over 17.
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
    // IM002 is the ODBC state for a data source or driver that cannot be found, so callers can
    // treat this like the driver manager's own error.
    EXPECT_EQ(e.SqlState(), "IM002");
  }
}

// Depends on the machine: it fails where no driver is registered under exactly the name "FreeTDS".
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
  // The state comes from the first record, but the native error does not: that record's 0 is
  // passed over and 208 comes from the second.
  EXPECT_EQ(e.NativeError(), 208);
  EXPECT_EQ(e.Records().size(), 3u);
  MsError own("HY008", "Operation canceled");
  EXPECT_STREQ(own.what(), "Operation canceled");
  // An error built from a state and a message has no server number, and reports 0.
  EXPECT_EQ(own.NativeError(), 0);
}

}  // namespace
}  // namespace mssql
