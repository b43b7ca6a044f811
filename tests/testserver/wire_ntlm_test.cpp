// Windows (domain) logins: the NTLM pieces on their own (MD4, NTOWFv2, the CHALLENGE the
// server sends and the check of an AUTHENTICATE), then FreeTDS logging in to a server that
// accepts a domain account, with the right and wrong passwords and users.

#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "testserver/tds/Ntlm.h"
#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"

using testserver::tds::DomainAccount;
using testserver::tds::Md4;
using testserver::tds::NtlmServer;
using testserver::tds::NtOwfV2;
using testsupport::TestServerProcess;
using wiretest::Odbc;

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) { return Hex(a.data(), N); }

std::vector<uint8_t> Utf16(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) {
    out.push_back(uint8_t(c));
    out.push_back(0);
  }
  return out;
}

std::string Md4Hex(const std::string& text) {
  return Hex(Md4(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(NtlmPieces, Md4GivesTheKnownDigests) {
  EXPECT_EQ(Md4Hex(""), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(Md4Hex("abc"), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(Md4Hex("message digest"), "d9130a8164549fe818874806e1c7014b");
  EXPECT_EQ(Md4Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "e33b4ddc9c38f2199c3e7b164fcc0536");  // two blocks and a padding block
  std::vector<uint8_t> password = Utf16("Password");
  EXPECT_EQ(Hex(Md4(password.data(), password.size())), "a4f49c406510bdcab6824ee7c30fd852");
}

TEST(NtlmPieces, NtOwfV2MatchesTheWellKnownExample) {
  // User "User", domain "Domain", password "Password"; the user is upper-cased, the domain not.
  EXPECT_EQ(Hex(NtOwfV2("Password", Utf16("User"), Utf16("Domain"))), "0c868a403bfd7a93a3001ef22ef02e3f");
  EXPECT_EQ(Hex(NtOwfV2("Password", Utf16("user"), Utf16("Domain"))), "0c868a403bfd7a93a3001ef22ef02e3f");
}

TEST(NtlmPieces, DomainUsersNeedBothParts) {
  DomainAccount a;
  EXPECT_TRUE(testserver::tds::ParseDomainUser("QUOR\\alice", a));
  EXPECT_EQ(a.domain, "QUOR");
  EXPECT_EQ(a.name, "alice");
  for (const char* bad : {"alice", "\\alice", "QUOR\\", ""}) EXPECT_FALSE(testserver::tds::ParseDomainUser(bad, a)) << bad;
}

// What FreeTDS sends first: NTLMSSP, type 1, flags, domain and host fields.
std::vector<uint8_t> Negotiate() {
  std::vector<uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x01, 0xb2, 0x08, 0};
  m.resize(40, 0);
  return m;
}

uint16_t Le16(const std::vector<uint8_t>& m, size_t at) { return uint16_t(m[at] | (m[at + 1] << 8)); }
uint32_t Le32(const std::vector<uint8_t>& m, size_t at) {
  return uint32_t(m[at]) | (uint32_t(m[at + 1]) << 8) | (uint32_t(m[at + 2]) << 16) | (uint32_t(m[at + 3]) << 24);
}
void Put16(std::vector<uint8_t>& m, size_t at, size_t v) {
  m[at] = uint8_t(v);
  m[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& m, size_t at, size_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = uint8_t(v >> (8 * i));
}

// An AUTHENTICATE as an NTLMv2 client builds it for `challenge`.
std::vector<uint8_t> Authenticate(const std::array<uint8_t, 8>& challenge, const std::string& domain,
                                  const std::string& user, const std::string& password) {
  std::vector<uint8_t> blob = {1, 1, 0, 0, 0, 0, 0, 0};
  blob.insert(blob.end(), 8, 0x11);  // time
  blob.insert(blob.end(), 8, 0xAA);  // client nonce
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), {0, 0, 0, 0});  // target information: only its end
  blob.insert(blob.end(), 4, 0);
  std::array<uint8_t, 16> key = NtOwfV2(password, Utf16(user), Utf16(domain));
  std::vector<uint8_t> signedPart(challenge.begin(), challenge.end());
  signedPart.insert(signedPart.end(), blob.begin(), blob.end());
  uint8_t proof[16];
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), 16, signedPart.data(), signedPart.size(), proof, &length);
  std::vector<uint8_t> nt(proof, proof + 16);
  nt.insert(nt.end(), blob.begin(), blob.end());

  std::vector<uint8_t> d = Utf16(domain), u = Utf16(user), lm(24, 0);
  std::vector<uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
  m.resize(64, 0);
  size_t at = 64;
  auto field = [&](size_t header, const std::vector<uint8_t>& value) {
    Put16(m, header, value.size());
    Put16(m, header + 2, value.size());
    Put32(m, header + 4, at);
    at += value.size();
  };
  field(28, d);
  field(36, u);
  field(44, {});
  field(12, lm);
  field(20, nt);
  for (const auto* part : {&d, &u, &lm, &nt}) m.insert(m.end(), part->begin(), part->end());
  return m;
}

TEST(NtlmPieces, TheChallengeCarriesTargetInformationAndAFreshChallenge) {
  DomainAccount account{"QUOR", "alice", "Dom#Pass;1"};
  NtlmServer a(account), b(account);
  std::vector<uint8_t> first = a.Challenge(Negotiate()), second = b.Challenge(Negotiate());
  ASSERT_GE(first.size(), 56u);
  EXPECT_EQ(std::memcmp(first.data(), "NTLMSSP\0\2\0\0\0", 12), 0);
  EXPECT_EQ(Le32(first, 16), 56u) << "the target name after the version: NTLMv2 clients read on from 48";
  EXPECT_EQ(Le16(first, 12), 8u);  // "QUOR" in UTF-16LE
  const size_t infoSize = Le16(first, 40), infoAt = Le32(first, 44);
  ASSERT_GT(infoSize, 4u);
  ASSERT_LE(infoAt + infoSize, first.size());
  EXPECT_EQ(Le16(first, infoAt), 2u) << "the NetBIOS domain name comes first";
  EXPECT_NE(std::memcmp(first.data() + 24, second.data() + 24, 8), 0) << "each login gets its own challenge";
  EXPECT_TRUE(a.Challenge({'N', 'T', 'L', 'M'}).empty());
}

TEST(NtlmPieces, OnlyTheRightPasswordOfTheRightAccountVerifies) {
  DomainAccount account{"QUOR", "alice", "Dom#Pass;1"};
  NtlmServer ntlm(account);
  const std::array<uint8_t, 8> challenge = {1, 2, 3, 4, 5, 6, 7, 8};
  ntlm.SetServerChallenge(challenge);
  std::string who;
  EXPECT_FALSE(ntlm.Verify(Authenticate(challenge, "QUOR", "alice", "Dom#Pass;1"), who)) << "no challenge sent yet";
  ASSERT_FALSE(ntlm.Challenge(Negotiate()).empty());
  EXPECT_TRUE(ntlm.Verify(Authenticate(challenge, "QUOR", "alice", "Dom#Pass;1"), who));
  EXPECT_EQ(who, "QUOR\\alice");
  EXPECT_TRUE(ntlm.Verify(Authenticate(challenge, "quor", "ALICE", "Dom#Pass;1"), who)) << "names ignore case";
  EXPECT_FALSE(ntlm.Verify(Authenticate(challenge, "QUOR", "alice", "dom#pass;1"), who)) << "the password does not";
  EXPECT_FALSE(ntlm.Verify(Authenticate(challenge, "QUOR", "bob", "Dom#Pass;1"), who));
  EXPECT_EQ(who, "QUOR\\bob");
  EXPECT_FALSE(ntlm.Verify(Authenticate(challenge, "OTHER", "alice", "Dom#Pass;1"), who));
  const std::array<uint8_t, 8> other = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_FALSE(ntlm.Verify(Authenticate(other, "QUOR", "alice", "Dom#Pass;1"), who)) << "an answer to another challenge";
  std::vector<uint8_t> cut = Authenticate(challenge, "QUOR", "alice", "Dom#Pass;1");
  cut.resize(70);
  EXPECT_FALSE(ntlm.Verify(cut, who));
}

TestServerProcess::Options DomainOnly() {
  TestServerProcess::Options o;
  o.user.clear();
  o.domainUser = "QUOR\\alice";
  o.domainPassword = "Dom#Pass;1";
  o.scripts.push_back(std::string(WIRE_FIXTURES_DIR) + "/wire_types.sql");
  return o;
}

Odbc::Login DomainLogin(const TestServerProcess& server, const std::string& user, const std::string& password) {
  Odbc::Login l;
  l.port = server.Port();
  l.user = user;
  l.password = password;
  return l;
}

std::string FirstMessage(const Odbc& db) { return db.Diags().empty() ? "" : db.Diags()[0].message; }

TEST(WireDomainLogin, FreeTdsLogsInWithNtlmV2AndQueries) {
  for (const char* encrypt : {"", "on"}) {
    SCOPED_TRACE(encrypt);
    TestServerProcess::Options o = DomainOnly();
    o.encrypt = encrypt;
    TestServerProcess server(o);
    Odbc db;
    Odbc::Login l = DomainLogin(server, "QUOR\\alice", "Dom#Pass;1");
    if (*encrypt) l.encryption = "request";
    ASSERT_TRUE(SQL_SUCCEEDED(db.Connect(l))) << FirstMessage(db);
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT n FROM dbo.Numbers ORDER BY n")));
    EXPECT_EQ(db.FetchAll().size(), 5u);
    Odbc lower;
    ASSERT_TRUE(SQL_SUCCEEDED(lower.Connect(DomainLogin(server, "quor\\Alice", "Dom#Pass;1")))) << FirstMessage(lower);
  }
}

TEST(WireDomainLogin, AWrongPasswordOrUserGetsTheUntrustedDomainError) {
  TestServerProcess server(DomainOnly());
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"QUOR\\alice", "Dom#Pass;2"}, {"QUOR\\bob", "Dom#Pass;1"}, {"ELSE\\alice", "Dom#Pass;1"}}) {
    SCOPED_TRACE(user + " " + password);
    Odbc db;
    EXPECT_FALSE(SQL_SUCCEEDED(db.Connect(DomainLogin(server, user, password))));
    ASSERT_FALSE(db.Diags().empty());
    EXPECT_EQ(db.Diags()[0].native, 18452);
    EXPECT_NE(FirstMessage(db).find("Login failed. The login is from an untrusted domain and cannot be used with "
                                    "Integrated authentication."),
              std::string::npos)
        << FirstMessage(db);
  }
}

TEST(WireDomainLogin, ADomainOnlyServerRefusesSqlLoginsAndASqlServerRefusesDomainOnes) {
  TestServerProcess domainOnly(DomainOnly());
  Odbc sql;
  EXPECT_FALSE(SQL_SUCCEEDED(sql.Connect(DomainLogin(domainOnly, "alice", "Dom#Pass;1"))));
  ASSERT_FALSE(sql.Diags().empty());
  EXPECT_EQ(sql.Diags()[0].native, 18456);

  TestServerProcess::Options plain;
  plain.scripts = DomainOnly().scripts;
  TestServerProcess sqlOnly(plain);
  Odbc domain;
  EXPECT_FALSE(SQL_SUCCEEDED(domain.Connect(DomainLogin(sqlOnly, "QUOR\\alice", "Dom#Pass;1"))));
  ASSERT_FALSE(domain.Diags().empty());
  EXPECT_EQ(domain.Diags()[0].native, 18452);
}

}  // namespace
