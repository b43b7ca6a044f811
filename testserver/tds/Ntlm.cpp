#include "testserver/tds/Ntlm.h"

#include <cstring>
#include <ctime>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace testserver::tds {

namespace {

uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void Md4Block(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    uint32_t t = a + f(b, c, d) + x[i];
    a = d, d = c, c = b, b = Rotl(t, r1[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    int k = (i % 4) * 4 + i / 4;
    uint32_t t = a + g(b, c, d) + x[k] + 0x5A827999u;
    a = d, d = c, c = b, b = Rotl(t, r2[i % 4]);
  }
  static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    uint32_t t = a + h(b, c, d) + x[order3[i]] + 0x6ED9EBA1u;
    a = d, d = c, c = b, b = Rotl(t, r3[i % 4]);
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  OPENSSL_cleanse(x, sizeof x);
}

std::array<uint8_t, 16> HmacMd5(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size) {
  std::array<uint8_t, 16> mac{};
  unsigned int length = 0;
  HMAC(EVP_md5(), key, int(keySize), data, size, mac.data(), &length);
  return mac;
}

void AppendUtf16Ascii(std::vector<uint8_t>& out, const std::string& text) {
  // The server's own names are ASCII; UTF-8 beyond that is not needed here.
  for (unsigned char c : text) Put16(out, c);
}

std::vector<uint8_t> Utf16Of(const std::string& utf8) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n > 1) {
      cp = c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n && i + k < utf8.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      Put16(out, uint16_t(0xD800 + (cp >> 10)));
      Put16(out, uint16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      Put16(out, uint16_t(cp));
    }
  }
  return out;
}

std::string Utf8OfUtf16Ascii(const std::vector<uint8_t>& utf16) {
  std::string out;
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    uint16_t u = Le16(&utf16[i]);
    out += u < 0x80 ? char(u) : '?';
  }
  return out;
}

const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// NTLMSSP_NEGOTIATE_UNICODE, REQUEST_TARGET, NTLM, ALWAYS_SIGN, TARGET_TYPE_DOMAIN,
// EXTENDED_SESSIONSECURITY, TARGET_INFO, VERSION, 128, 56.
constexpr uint32_t kChallengeFlags = 0x00000001u | 0x00000004u | 0x00000200u | 0x00008000u |
                                     0x00010000u | 0x00080000u | 0x00800000u | 0x02000000u |
                                     0x20000000u | 0x80000000u;

// The bytes a field (length, allocated length, offset) of `message` at `at` points at.
bool FieldOf(const std::vector<uint8_t>& message, size_t at, std::vector<uint8_t>& value) {
  if (at + 8 > message.size()) return false;
  size_t length = Le16(&message[at]), offset = Le32(&message[at + 4]);
  if (offset > message.size() || length > message.size() - offset) return false;
  value.assign(message.begin() + long(offset), message.begin() + long(offset + length));
  return true;
}

}  // namespace

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::array<uint8_t, 16> Md4(const uint8_t* data, size_t size) {
  uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  size_t whole = size / 64 * 64;
  for (size_t i = 0; i < whole; i += 64) Md4Block(state, data + i);
  uint8_t tail[128] = {};
  size_t rest = size - whole;
  std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  size_t tailSize = rest < 56 ? 64 : 128;
  uint64_t bits = uint64_t(size) * 8;
  for (int i = 0; i < 8; ++i) tail[tailSize - 8 + i] = uint8_t(bits >> (8 * i));
  for (size_t i = 0; i < tailSize; i += 64) Md4Block(state, tail + i);
  OPENSSL_cleanse(tail, sizeof tail);
  std::array<uint8_t, 16> digest{};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = uint8_t(state[i] >> (8 * k));
  return digest;
}

std::array<uint8_t, 16> NtOwfV2(const std::string& password, const std::vector<uint8_t>& userUtf16,
                                const std::vector<uint8_t>& domainUtf16) {
  std::vector<uint8_t> secret = Utf16Of(password);
  std::array<uint8_t, 16> ntHash = Md4(secret.data(), secret.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  std::vector<uint8_t> userDomain = userUtf16;
  for (size_t i = 0; i + 1 < userDomain.size(); i += 2)
    if (userDomain[i + 1] == 0 && userDomain[i] >= 'a' && userDomain[i] <= 'z') userDomain[i] -= 'a' - 'A';
  userDomain.insert(userDomain.end(), domainUtf16.begin(), domainUtf16.end());
  std::array<uint8_t, 16> key = HmacMd5(ntHash.data(), ntHash.size(), userDomain.data(), userDomain.size());
  OPENSSL_cleanse(ntHash.data(), ntHash.size());
  return key;
}

bool ParseDomainUser(const std::string& text, DomainAccount& account) {
  size_t slash = text.find('\\');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return false;
  account.domain = text.substr(0, slash);
  account.name = text.substr(slash + 1);
  return true;
}

std::vector<uint8_t> NtlmServer::Challenge(const std::vector<uint8_t>& negotiate) {
  if (negotiate.size() < 16 || std::memcmp(negotiate.data(), kSignature, 8) != 0 ||
      Le32(&negotiate[8]) != 1)
    return {};
  if (!fixed_ && RAND_bytes(challenge_.data(), int(challenge_.size())) != 1) return {};
  challenged_ = true;

  std::vector<uint8_t> target;
  AppendUtf16Ascii(target, account_.domain);
  std::vector<uint8_t> info;  // AV pairs: what an NTLMv2 client puts into its blob
  auto pair = [&](uint16_t id, const std::vector<uint8_t>& value) {
    Put16(info, id);
    Put16(info, uint16_t(value.size()));
    info.insert(info.end(), value.begin(), value.end());
  };
  std::vector<uint8_t> computer;
  AppendUtf16Ascii(computer, "QUORTEST");
  pair(2, target);    // MsvAvNbDomainName
  pair(1, computer);  // MsvAvNbComputerName
  pair(4, target);    // MsvAvDnsDomainName
  pair(3, computer);  // MsvAvDnsComputerName
  std::vector<uint8_t> stamp(8);
  uint64_t filetime = (uint64_t(std::time(nullptr)) + 11644473600ull) * 10000000ull;
  for (int i = 0; i < 8; ++i) stamp[i] = uint8_t(filetime >> (8 * i));
  pair(7, stamp);     // MsvAvTimestamp
  pair(0, {});        // MsvAvEOL

  std::vector<uint8_t> out(kSignature, kSignature + 8);
  Put32(out, 2);
  const size_t header = 56;  // with the version: clients read target information from 48 on
  Put16(out, uint16_t(target.size()));
  Put16(out, uint16_t(target.size()));
  Put32(out, uint32_t(header));
  Put32(out, kChallengeFlags);
  out.insert(out.end(), challenge_.begin(), challenge_.end());
  out.insert(out.end(), 8, 0);  // reserved
  Put16(out, uint16_t(info.size()));
  Put16(out, uint16_t(info.size()));
  Put32(out, uint32_t(header + target.size()));
  const uint8_t version[8] = {10, 0, 0x61, 0x4A, 0, 0, 0, 15};  // 10.0.19041, NTLM revision 15
  out.insert(out.end(), version, version + 8);
  out.insert(out.end(), target.begin(), target.end());
  out.insert(out.end(), info.begin(), info.end());
  return out;
}

bool NtlmServer::Verify(const std::vector<uint8_t>& message, std::string& who) const {
  who.clear();
  if (!challenged_ || message.size() < 64 || std::memcmp(message.data(), kSignature, 8) != 0 ||
      Le32(&message[8]) != 3)
    return false;
  std::vector<uint8_t> ntResponse, domain, user;
  if (!FieldOf(message, 20, ntResponse) || !FieldOf(message, 28, domain) || !FieldOf(message, 36, user))
    return false;
  who = Utf8OfUtf16Ascii(domain) + "\\" + Utf8OfUtf16Ascii(user);
  // NTProofStr (16 bytes), then the client's blob: version 1.1, reserved, time, nonce, ...
  if (ntResponse.size() < 16 + 28 || ntResponse[16] != 1 || ntResponse[17] != 1) return false;
  if (!EqualsNoCase(Utf8OfUtf16Ascii(domain), account_.domain) ||
      !EqualsNoCase(Utf8OfUtf16Ascii(user), account_.name))
    return false;
  std::array<uint8_t, 16> key = NtOwfV2(account_.password, user, domain);
  std::vector<uint8_t> signedPart(challenge_.begin(), challenge_.end());
  signedPart.insert(signedPart.end(), ntResponse.begin() + 16, ntResponse.end());
  std::array<uint8_t, 16> proof = HmacMd5(key.data(), key.size(), signedPart.data(), signedPart.size());
  OPENSSL_cleanse(key.data(), key.size());
  return CRYPTO_memcmp(proof.data(), ntResponse.data(), 16) == 0;
}

}  // namespace testserver::tds
