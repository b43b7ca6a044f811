/*
 * Runs the server side of TLS through OpenSSL with two memory buffers in place of a socket: in_
 * takes encrypted bytes from the peer, out_ collects those to be sent. During the handshake the
 * caller carries the bytes itself through Handshake. Afterwards Read, PeekNext and WriteVectored
 * move them over the transport below by way of Pull and Push. Once ended_ is set no more data is
 * decrypted or sent, but plaintext that PeekNext read ahead can still be read.
 */
#include "testserver/tds/Tls.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testserver::tds {
namespace {

constexpr size_t kRecord = 16384;  // TLS's largest record payload

// OpenSSL's reason for the last failure on this thread, and the queue emptied.
std::string LastError() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(e);
    text += reason ? reason : buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Throws with OpenSSL's reason added, so call it before anything else clears the error queue.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + LastError());
}

struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so this one is still ours to free.
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Fail("certificate extension");
}

// A self-signed server certificate as SQL Server makes one when none is configured. The key is
// ECDSA P-256, not RSA as SQL Server's: an RSA key takes seconds to make on a busy machine, and
// every test server with encryption makes one.
void UseSelfSigned(SSL_CTX* ctx) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) Fail("generating a key");
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) Fail("allocating a certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("random serial number");
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    Fail("serial number");
  }
  BN_free(bn);
  // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it, until
  // 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  // The signature covers all the fields above, so any change to the certificate has to come before
  // it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Fail("signing the certificate");
  // The context takes its own references to certificate and key; the local ones are released on
  // return.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) Fail("using the certificate");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) Fail("using the key");
}

}  // namespace

TlsContext::TlsContext(const std::string& certFile, const std::string& keyFile) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) Fail("creating the TLS context");
  try {
    // Minimum and maximum together pin the version to TLS 1.2. With tickets and the session cache
    // off as well, every connection makes a full handshake.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    // A self-signed certificate is made only when both names are empty; with just one given,
    // loading the files fails and throws.
    if (certFile.empty() && keyFile.empty()) {
      UseSelfSigned(ctx_);
    } else {
      if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1)
        Fail("cannot use the certificate file " + certFile);
      if (SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        Fail("cannot use the key file " + keyFile);
    }
    if (SSL_CTX_check_private_key(ctx_) != 1) Fail("the key does not match the certificate");
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the context is freed here.
    SSL_CTX_free(ctx_);
    throw;
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

TlsSession::TlsSession(const TlsContext& context, Transport& below) : below_(below) {
  ssl_ = SSL_new(context.Native());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !in_ || !out_) {
    SSL_free(ssl_);
    BIO_free(in_);
    BIO_free(out_);
    Fail("creating a TLS session");
  }
  BIO_set_mem_eof_return(in_, -1);  // an empty buffer means "more to come", not the end
  // The session owns both buffers from here on, which is why the destructor frees only ssl_.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  raw_.resize(kRecord + 512);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

void TlsSession::TakeOutput(std::vector<uint8_t>& out) {
  char* data = nullptr;
  long n = BIO_get_mem_data(out_, &data);
  if (n > 0) out.insert(out.end(), data, data + n);
  (void)BIO_reset(out_);
}

// Feeds n bytes from the peer (may be 0) to the handshake and appends what has to be sent back to
// reply. The output is taken before the result is looked at, so a failed handshake still hands
// over its alert, and the last step its closing messages.
TlsSession::Step TlsSession::Handshake(const uint8_t* in, size_t n, std::vector<uint8_t>& reply,
                                       std::string& error) {
  if (n > 0 && BIO_write(in_, in, int(n)) != int(n)) {
    error = "out of memory";
    return Step::Failed;
  }
  // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a plain wait
  // for data into a failure.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  TakeOutput(reply);
  if (r == 1) return Step::Done;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return Step::NeedMore;
  error = LastError();
  return Step::Failed;
}

std::string TlsSession::Version() const { return SSL_get_version(ssl_); }

bool TlsSession::Drained() const {
  // Received bytes can wait in three places: decrypted by PeekNext, decrypted inside OpenSSL, or
  // still encrypted in in_.
  return plainAt_ == plain_.size() && SSL_pending(ssl_) == 0 && BIO_ctrl_pending(in_) == 0;
}

// Moves one read's worth of encrypted bytes from the transport into in_. It may be part of a
// record or several, so callers loop until SSL_read yields something.
bool TlsSession::Pull() {
  size_t got = below_.Read(raw_.data(), raw_.size());
  if (got == 0) return false;
  return BIO_write(in_, raw_.data(), int(got)) == int(got);
}

bool TlsSession::Push() {
  char* data = nullptr;
  long n = BIO_get_mem_data(out_, &data);
  if (n <= 0) return true;
  iovec v{data, size_t(n)};
  // The data pointer leads into the buffer of out_ itself, so the write has to finish before the
  // reset.
  bool ok = below_.WriteVectored(&v, 1);
  (void)BIO_reset(out_);
  return ok;
}

// Returns what is at hand, which may be less than n: with 30 bytes left from PeekNext, a request
// for 100 gets 30. 0 means the stream has ended.
size_t TlsSession::Read(void* buf, size_t n) {
  if (plainAt_ < plain_.size()) {
    size_t k = std::min(n, plain_.size() - plainAt_);
    std::memcpy(buf, plain_.data() + plainAt_, k);
    plainAt_ += k;
    return k;
  }
  while (!ended_) {
    int r = SSL_read(ssl_, buf, int(std::min(n, kRecord)));
    if (r > 0) return size_t(r);
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    // Pending output goes out before waiting for input, since the peer may be waiting for it.
    if (e != SSL_ERROR_WANT_READ || !Push() || !Pull()) ended_ = true;
  }
  return 0;
}

// Looks at the next plaintext byte without consuming it. To do so it may decrypt a whole record
// into plain_, which Read then serves first.
Transport::Peek TlsSession::PeekNext(uint8_t& next) {
  if (plainAt_ < plain_.size()) {
    next = plain_[plainAt_];
    return Peek::Byte;
  }
  if (ended_) return Peek::Ended;
  plain_.resize(kRecord);
  plainAt_ = kRecord;
  for (;;) {
    int r = SSL_read(ssl_, plain_.data(), int(kRecord));
    if (r > 0) {
      plain_.resize(size_t(r));
      plainAt_ = 0;
      next = plain_[0];
      return Peek::Byte;
    }
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    // Emptied before any return below, or Read would take the scratch space for received data.
    plain_.clear();
    plainAt_ = 0;
    if (e != SSL_ERROR_WANT_READ) {
      ended_ = true;
      return Peek::Ended;
    }
    // Only what the stream below holds already: a byte there means Read will not block.
    uint8_t b = 0;
    switch (below_.PeekNext(b)) {
      case Peek::Nothing: return Peek::Nothing;
      case Peek::Ended: ended_ = true; return Peek::Ended;
      case Peek::Byte: break;
    }
    // The bytes may complete no record yet; the loop then tries again and asks the transport once
    // more.
    if (!Pull()) {
      ended_ = true;
      return Peek::Ended;
    }
    plain_.resize(kRecord);
  }
}

// Gathers the pieces into full records, so that small ones don't each become a record: 20000 bytes
// go out as 16384 and 3616. A failure ends the session for good, as part of the data may already
// be sent.
bool TlsSession::WriteVectored(const iovec* iov, size_t count) {
  if (ended_) return false;
  auto flush = [&]() {
    if (stage_.empty()) return true;
    int r = SSL_write(ssl_, stage_.data(), int(stage_.size()));
    ERR_clear_error();
    stage_.clear();
    return r > 0;
  };
  stage_.reserve(kRecord);
  for (size_t i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    size_t left = iov[i].iov_len;
    while (left > 0) {
      size_t k = std::min(left, kRecord - stage_.size());
      stage_.insert(stage_.end(), p, p + k);
      p += k;
      left -= k;
      if (stage_.size() == kRecord) {
        // Keeps the encrypted backlog small: a reply may be megabytes.
        if (!flush() || (BIO_ctrl_pending(out_) >= 4 * kRecord && !Push())) {
          ended_ = true;
          return false;
        }
      }
    }
  }
  if (!flush() || !Push()) {
    ended_ = true;
    return false;
  }
  return true;
}

}  // namespace testserver::tds
