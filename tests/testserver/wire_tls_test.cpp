// Encryption as SQL Server negotiates it: each server setting against each FreeTDS client
// setting, through a relay that records the bytes on the wire, so a test sees what was
// encrypted and not only that the client got in. tsql checks the server's certificate.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TcpRecorder.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"

using testsupport::TcpRecorder;
using testsupport::TestServerProcess;
using wiretest::Odbc;

namespace {

const char* const kQuery = "SELECT n FROM dbo.Numbers ORDER BY n";

TestServerProcess::Options ServerWith(const std::string& encrypt) {
  TestServerProcess::Options o;
  o.scripts.push_back(std::string(WIRE_FIXTURES_DIR) + "/wire_types.sql");
  o.encrypt = encrypt;
  return o;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// What crossed the wire in one connection.
enum class Seen {
  Refused,    // the client did not get in
  Clear,      // nothing encrypted: the scrambled password and the query are readable
  LoginOnly,  // the password is hidden, the query that follows is readable
  Full,       // neither is readable
};

struct Case {
  const char* server;  // --encrypt
  const char* client;  // FreeTDS Encryption=
  Seen seen;
};

Seen Observe(const std::string& serverMode, const std::string& clientMode, std::string& detail) {
  TestServerProcess server(ServerWith(serverMode));
  TcpRecorder recorder(server.Port());
  Odbc db;
  Odbc::Login l;
  l.port = recorder.Port();
  l.encryption = clientMode;
  if (!SQL_SUCCEEDED(db.Connect(l))) {
    detail = db.Diags().empty() ? "" : db.Diags()[0].state + " " + db.Diags()[0].message;
    return Seen::Refused;
  }
  if (!SQL_SUCCEEDED(db.Exec(kQuery))) {
    detail = "query failed";
    return Seen::Refused;
  }
  auto rows = db.FetchAll();
  if (rows.size() != 5 || rows[4][0] != std::string("5")) {
    detail = "wrong rows";
    return Seen::Refused;
  }
  const std::string wire = recorder.Bytes();
  const std::string& password = l.password;
  EXPECT_FALSE(Contains(wire, testsupport::Utf16Le(password))) << "the password's UTF-16 form";
  const bool passwordSeen = Contains(wire, testsupport::TdsScrambled(password));
  const bool querySeen = Contains(wire, testsupport::Utf16Le(kQuery));
  if (passwordSeen && querySeen) return Seen::Clear;
  if (!passwordSeen && querySeen) return Seen::LoginOnly;
  if (!passwordSeen && !querySeen) return Seen::Full;
  detail = "password readable but query hidden";
  return Seen::Refused;
}

const char* Name(Seen s) {
  switch (s) {
    case Seen::Refused: return "refused";
    case Seen::Clear: return "clear";
    case Seen::LoginOnly: return "login only";
    case Seen::Full: return "full";
  }
  return "?";
}

TEST(WireTls, EachServerSettingMeetsEachClientSettingAsSqlServerDoes) {
  // FreeTDS 1.3 sends ENCRYPT_NOT_SUP for off, ENCRYPT_OFF for request, ENCRYPT_ON for require.
  const Case cases[] = {
      {"off", "off", Seen::Clear},
      {"off", "request", Seen::Clear},
      {"off", "require", Seen::Refused},  // the client wants what the server cannot give
      {"on", "off", Seen::Clear},
      {"on", "request", Seen::LoginOnly},
      {"on", "require", Seen::Full},
      {"required", "off", Seen::Refused},  // the server turns away a client that cannot encrypt
      {"required", "request", Seen::Full},
      {"required", "require", Seen::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("server ") + c.server + ", client " + c.client);
    std::string detail;
    Seen seen = Observe(c.server, c.client, detail);
    EXPECT_EQ(Name(seen), std::string(Name(c.seen))) << detail;
  }
}

TEST(WireTls, LargeResultsAndManyRequestsTravelEncrypted) {
  TestServerProcess::Options o = ServerWith("required");
  o.generated.push_back("Big:20000");
  TestServerProcess server(o);
  Odbc db;
  Odbc::Login l;
  l.port = server.Port();
  ASSERT_TRUE(SQL_SUCCEEDED(db.Connect(l))) << (db.Diags().empty() ? "" : db.Diags()[0].message);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT * FROM dbo.Big")));
    EXPECT_EQ(db.FetchAll().size(), 20000u);
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec(kQuery)));
    EXPECT_EQ(db.FetchAll().size(), 5u);
  }
}

// tsql, FreeTDS's own command-line client, configured through a freetds.conf of the test's.
struct Tsql {
  std::string output;
  bool ok = false;
};

Tsql RunTsql(const std::string& dir, int port, const std::string& extraConf) {
  const std::string conf = dir + "/freetds.conf";
  {
    std::ofstream f(conf);
    f << "[quortls]\n  host = 127.0.0.1\n  port = " << port
      << "\n  tds version = 7.4\n  encryption = require\n"
      << extraConf;
  }
  const std::string input = dir + "/input.sql";
  {
    std::ofstream f(input);
    f << kQuery << "\ngo\nquit\n";
  }
  const std::string command = "FREETDSCONF='" + conf +
                              "' tsql -S quortls -U tester -P 'Secret#1;x' -D QuorSample < '" +
                              input + "' 2>&1";
  Tsql r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.ok = status == 0 && Contains(r.output, "(5 rows affected)");
  return r;
}

TEST(WireTls, TsqlChecksTheServersCertificateWhenGivenItsAuthority) {
  testsupport::TempDir dir;
  const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
  const std::string other = dir.path + "/other.pem", otherKey = dir.path + "/other-key.pem";
  auto make = [](const std::string& c, const std::string& k) {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" + k +
        "' -out '" + c + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  ASSERT_TRUE(make(cert, key));
  ASSERT_TRUE(make(other, otherKey));

  TestServerProcess::Options o = ServerWith("required");
  o.tlsCert = cert;
  o.tlsKey = key;
  TestServerProcess server(o);

  Tsql unchecked = RunTsql(dir.path, server.Port(), "");
  EXPECT_TRUE(unchecked.ok) << unchecked.output;
  Tsql trusted = RunTsql(dir.path, server.Port(), "  ca file = " + cert + "\n");
  EXPECT_TRUE(trusted.ok) << trusted.output;
  Tsql stranger = RunTsql(dir.path, server.Port(), "  ca file = " + other + "\n");
  EXPECT_FALSE(stranger.ok) << stranger.output;
}

TEST(WireTls, TheCommandLineGuardsTheCertificateOptions) {
  testsupport::TempDir dir;
  const std::string missing = dir.path + "/none.pem";
  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  const Bad cases[] = {
      {{"--encrypt", "sometimes"}, "--encrypt takes off, on or required"},
      {{"--encrypt", "on", "--tls-cert", missing}, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", missing, "--tls-key", missing}, "need --encrypt on or required"},
      {{"--encrypt", "on", "--tls-cert", missing, "--tls-key", missing},
       "cannot use the certificate file"},
  };
  for (const Bad& c : cases) {
    std::string command = "'" + TestServerProcess::BinaryPath() +
                          "' --port 0 --user u --password p --database d";
    for (const auto& a : c.args) command += " '" + a + "'";
    command += " 2>&1 </dev/null";
    SCOPED_TRACE(command);
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(Contains(out, c.message)) << out;
  }
}

}  // namespace
