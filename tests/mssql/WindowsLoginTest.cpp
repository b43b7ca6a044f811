// Windows (domain) logins through the client layer: the connection text each driver gets for
// DOMAIN\user (NTLMv2) and for the current Kerberos ticket, and Connect against a test server
// that accepts only a domain account.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "mssql/MsConnection.h"
#include "mssql/PrivateDataSource.h"
#include "tests/support/TcpRecorder.h"
#include "tests/support/TestServerProcess.h"

namespace mssql {
namespace {

using testsupport::TestServerProcess;

constexpr const char* kDomainUser = "QUOR\\alice";
constexpr const char* kDomainPassword = "Dom#Pass;1";

ConnectionSettings Ntlm(const std::string& server = "db1,1433") {
  ConnectionSettings s;
  s.server = server;
  s.database = "Sales";
  s.user = kDomainUser;
  s.password = kDomainPassword;
  return s;
}

ConnectionSettings Kerberos(const std::string& spn = "") {
  ConnectionSettings s;
  s.server = "db1.corp.example,1433";
  s.database = "Sales";
  s.user = "ignored";
  s.password = "ignored too";
  s.authentication = Authentication::Kerberos;
  s.serverSpn = spn;
  return s;
}

TEST(WindowsLoginText, ADomainUserTakesNtlmV2WithFreeTds) {
  EXPECT_EQ(KindOfLogin(Ntlm()), LoginKind::WindowsNtlm);
  EXPECT_EQ(BuildConnectionString(Ntlm(), "FreeTDS"),
            "Driver={FreeTDS};Server={db1};Port={1433};Database={Sales};UID={QUOR\\alice};PWD={Dom#Pass;1};"
            "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request;UseNTLMv2=Yes");
  ConnectionSettings sql = Ntlm();
  sql.user = "alice";
  EXPECT_EQ(KindOfLogin(sql), LoginKind::Sql);
  EXPECT_EQ(BuildConnectionString(sql, "FreeTDS").find("NTLM"), std::string::npos);
}

TEST(WindowsLoginText, TheMicrosoftDriversRefuseADomainPasswordLogin) {
  try {
    BuildConnectionString(Ntlm(), "ODBC Driver 18 for SQL Server");
    FAIL() << "no error";
  } catch (const MsError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("QUOR\\alice"), std::string::npos) << text;
    EXPECT_NE(text.find("FreeTDS"), std::string::npos) << text;
    EXPECT_NE(text.find("Kerberos"), std::string::npos) << text;
    EXPECT_EQ(text.find(kDomainPassword), std::string::npos);
  }
}

TEST(WindowsLoginText, KerberosSendsNoUserOrPasswordWithEachDriversSpelling) {
  EXPECT_EQ(KindOfLogin(Kerberos()), LoginKind::WindowsKerberos);
  EXPECT_EQ(BuildConnectionString(Kerberos(), "FreeTDS"),
            "Driver={FreeTDS};Server={db1.corp.example};Port={1433};Database={Sales};"
            "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request;Trusted_Connection=Yes");
  EXPECT_EQ(BuildConnectionString(Kerberos("MSSQLSvc/sql7.corp.example:1433"), "FreeTDS"),
            "Driver={FreeTDS};Server={db1.corp.example};Port={1433};Database={Sales};"
            "ServerSPN={MSSQLSvc/sql7.corp.example:1433};"
            "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=32767;Encryption=request;Trusted_Connection=Yes");
  EXPECT_EQ(BuildConnectionString(Kerberos("MSSQLSvc/sql7.corp.example:1433"), "ODBC Driver 18 for SQL Server"),
            "Driver={ODBC Driver 18 for SQL Server};Server={tcp:db1.corp.example,1433};Database={Sales};"
            "Trusted_Connection=Yes;ServerSPN={MSSQLSvc/sql7.corp.example:1433};"
            "Encrypt=yes;TrustServerCertificate=yes");
}

TEST(WindowsLoginText, TheSpnIsDerivedAsTheDriversDo) {
  ConnectionSettings s = Kerberos();
  EXPECT_EQ(ServerSpnFor(s), "MSSQLSvc/db1.corp.example:1433");
  s.server = "tcp:db2,41433";
  EXPECT_EQ(ServerSpnFor(s), "MSSQLSvc/db2:41433");
  s.server = "db3\\SALES";
  EXPECT_EQ(ServerSpnFor(s), "MSSQLSvc/db3:1433");
  s.serverSpn = "MSSQLSvc/given:1";
  EXPECT_EQ(ServerSpnFor(s), "MSSQLSvc/given:1");
}

TEST(WindowsLoginText, ThePrivateDataSourceCarriesTheLoginKind) {
  ConnectionSettings ntlm = Ntlm();
  ntlm.password = "has };";
  EXPECT_TRUE(detail::NeedsPrivateDataSource(ntlm, "FreeTDS"));
  EXPECT_NE(detail::FreeTdsDataSourceLines(ntlm, "FreeTDS").find("\nUseNTLMv2=Yes\n"), std::string::npos);
  ConnectionSettings kerberos = Kerberos("MSSQLSvc/x:1");
  kerberos.password = "has };";  // never sent, so it needs no other route
  EXPECT_FALSE(detail::NeedsPrivateDataSource(kerberos, "FreeTDS"));
  const std::string lines = detail::FreeTdsDataSourceLines(kerberos, "FreeTDS");
  EXPECT_NE(lines.find("\nTrusted_Connection=Yes\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nServerSPN=MSSQLSvc/x:1\n"), std::string::npos) << lines;
}

// A server that accepts only the domain account QUOR\alice.
TestServerProcess::Options DomainOnly() {
  TestServerProcess::Options o;
  o.user.clear();
  o.domainUser = kDomainUser;
  o.domainPassword = kDomainPassword;
  o.scripts.push_back(TestServerProcess::SampleScript());
  return o;
}

ConnectionSettings LoginTo(const std::string& server, const std::string& password) {
  ConnectionSettings s;
  s.server = server;
  s.database = "QuorSample";
  s.user = kDomainUser;
  s.password = password;
  s.driver = "FreeTDS";
  s.loginTimeoutSeconds = 10;
  return s;
}

TEST(WindowsLoginServer, NtlmV2LogsInReconnectsAndNeverSendsThePassword) {
  TestServerProcess server(DomainOnly());
  testsupport::TcpRecorder wire(server.Port());
  MsConnection connection;
  connection.Connect(LoginTo(wire.ServerName(), kDomainPassword), KeepLogin::ForReconnect);
  EXPECT_GE(connection.ListUserTables().size(), 5u);
  connection.Reconnect();
  EXPECT_GE(connection.CountTableRows("[dbo].[Numbers]"), 1);
  connection.Disconnect();
  const std::string bytes = wire.Bytes();
  EXPECT_GE(wire.Connections(), 2);
  EXPECT_NE(bytes.find("NTLMSSP"), std::string::npos) << "the login went through NTLM";
  EXPECT_EQ(bytes.find(kDomainPassword), std::string::npos);
  EXPECT_EQ(bytes.find(testsupport::Utf16Le(kDomainPassword)), std::string::npos);
  EXPECT_EQ(bytes.find(testsupport::TdsScrambled(kDomainPassword)), std::string::npos);
}

TEST(WindowsLoginServer, APasswordTheTextCannotCarryLogsInThroughThePrivateDataSource) {
  TestServerProcess::Options o = DomainOnly();
  o.domainPassword = "odd};pass{";
  TestServerProcess server(o);
  MsConnection connection;
  connection.Connect(LoginTo(server.ServerName(), o.domainPassword));
  EXPECT_TRUE(connection.IsConnected());
}

TEST(WindowsLoginServer, AWrongPasswordFailsAtOnceSayingWhichLoginFailed) {
  TestServerProcess server(DomainOnly());
  MsConnection connection;
  const auto start = std::chrono::steady_clock::now();
  try {
    connection.Connect(LoginTo(server.ServerName(), "Dom#Pass;2"));
    FAIL() << "connected";
  } catch (const MsError& e) {
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << "fails in under a second, checked generously";
    const std::string text = e.what();
    EXPECT_NE(text.find("untrusted domain"), std::string::npos) << text;
    EXPECT_NE(text.find("The Windows login (NTLMv2) of QUOR\\alice was refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("Dom#Pass"), std::string::npos) << text;
    EXPECT_FALSE(connection.IsConnected());
  }
}

// Without a live KDC the Kerberos route is tested up to the driver's request for a ticket.
TEST(WindowsLoginServer, KerberosWithoutATicketSaysSo) {
  TestServerProcess server(DomainOnly());
  ConnectionSettings s = LoginTo(server.ServerName(), "");
  s.authentication = Authentication::Kerberos;
  const char* before = std::getenv("KRB5CCNAME");
  const std::string saved = before ? before : "";
  ::setenv("KRB5CCNAME", "FILE:/nonexistent/quor-no-ticket", 1);
  MsConnection connection;
  std::string text;
  try {
    connection.Connect(s);
  } catch (const MsError& e) {
    text = e.what();
  }
  if (before) ::setenv("KRB5CCNAME", saved.c_str(), 1);
  else ::unsetenv("KRB5CCNAME");
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_NE(text.find("The Windows login with the current Kerberos ticket failed: there is no ticket"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("/nonexistent/quor-no-ticket"), std::string::npos) << text;
}

}  // namespace
}  // namespace mssql
