#pragma once

// The server side of an NTLM exchange carried in LOGIN7's SSPI data, as SQL Server does it
// for a Windows (domain) login: NEGOTIATE in, CHALLENGE out, AUTHENTICATE in, checked as
// NTLMv2 against the one configured domain account. Only NTLMv2 is accepted (an NTLMv1 or LM
// answer fails), as domain controllers set to "NTLMv2 only" do. Pure apart from the random
// server challenge; any thread; nothing throws but std::bad_alloc.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testserver::tds {

// MD4 of `size` bytes (NTLM's password hash; OpenSSL 3 keeps MD4 in its legacy provider).
std::array<uint8_t, 16> Md4(const uint8_t* data, size_t size);

// NTOWFv2: HMAC-MD5 keyed with MD4(UTF-16LE password) over UTF-16LE(upper-case user, domain),
// user and domain as UTF-16LE bytes (upper-casing covers ASCII letters, as FreeTDS does).
std::array<uint8_t, 16> NtOwfV2(const std::string& password, const std::vector<uint8_t>& userUtf16,
                                const std::vector<uint8_t>& domainUtf16);

// The account a server accepts: "DOMAIN\name" and its password (never logged).
struct DomainAccount {
  std::string domain;  // compared without ASCII letter case
  std::string name;    // compared without ASCII letter case
  std::string password;
};

// Splits "DOMAIN\name"; false when there is no backslash or either side is empty.
bool ParseDomainUser(const std::string& text, DomainAccount& account);

class NtlmServer {
 public:
  explicit NtlmServer(const DomainAccount& account) : account_(account) {}

  // Reads the client's NEGOTIATE and returns the CHALLENGE to send (with a fresh random
  // server challenge and target information naming the account's domain, which NTLMv2 needs);
  // empty when `negotiate` is not an NTLM NEGOTIATE message.
  std::vector<uint8_t> Challenge(const std::vector<uint8_t>& negotiate);

  // Whether `authenticate` proves the configured password for the configured user and domain
  // in answer to the challenge sent. On any answer, `who` is "DOMAIN\name" as the client
  // gave it (empty when the message cannot be read).
  bool Verify(const std::vector<uint8_t>& authenticate, std::string& who) const;

  // For tests: a fixed server challenge instead of a random one.
  void SetServerChallenge(const std::array<uint8_t, 8>& challenge) { fixed_ = true; challenge_ = challenge; }

 private:
  const DomainAccount& account_;
  bool fixed_ = false;
  bool challenged_ = false;
  std::array<uint8_t, 8> challenge_{};
};

// ASCII letter case ignored, as SQL Server's default collations compare login names.
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace testserver::tds
