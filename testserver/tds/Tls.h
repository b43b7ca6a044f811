#pragma once

// TLS for the test server, as SQL Server does it over TDS 7.x: the handshake records travel
// inside PRELOGIN packets, after which the records flow raw on the socket under the TDS
// packets (for the whole connection, or for the login packet only). OpenSSL does the work
// through memory buffers, so the caller decides where each handshake byte goes.
//
// Like SQL Server on TDS 7.x, at most TLS 1.2 is offered, and no session tickets (they would
// arrive after the handshake, where a client that dropped TLS after the login expects TDS).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testserver/tds/Transport.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace testserver::tds {

// The server's certificate, key and TLS settings, shared read-only by every connection.
// Thread affinity: built on one thread; afterwards any thread may start sessions from it.
class TlsContext {
 public:
  // Loads a PEM certificate (chain) and its PEM private key; with both paths empty, makes a
  // self-signed ECDSA P-256 certificate for "localhost", 127.0.0.1 and ::1, valid for 30 days,
  // held in memory only. Throws std::runtime_error naming the file or step that failed (a key
  // that does not match the certificate included).
  TlsContext(const std::string& certFile, const std::string& keyFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* Native() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

// One TLS session over a connection's stream. First the handshake, fed by the caller with
// the payloads of the client's PRELOGIN packets (Handshake); once it has completed the session
// is a Transport: it reads records from `below`, hands out their plain text and writes plain
// text as records to `below`.
// Thread affinity: the connection's serving thread, except Shutdown (any thread, forwarded to
// `below`, which must outlive the session).
class TlsSession final : public Transport {
 public:
  // Throws std::runtime_error when OpenSSL cannot make the session (out of memory).
  TlsSession(const TlsContext& context, Transport& below);
  ~TlsSession() override;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  enum class Step { NeedMore, Done, Failed };
  // Feeds the next handshake bytes from the client and appends what the server answers
  // (possibly nothing, or a TLS alert on failure) to `reply`. Failed sets `error` to
  // OpenSSL's reason, e.g. "wrong version number"; the session is then of no further use.
  Step Handshake(const uint8_t* in, size_t n, std::vector<uint8_t>& reply, std::string& error);

  // After Done: the negotiated protocol, e.g. "TLSv1.2".
  std::string Version() const;

  // True when no plain or raw byte from the client is held back: the layer may be taken away
  // and the stream continue unencrypted without losing anything.
  bool Drained() const;

  size_t Read(void* buf, size_t n) override;
  bool WriteVectored(const iovec* iov, size_t count) override;
  Peek PeekNext(uint8_t& next) override;
  void Shutdown() override { below_.Shutdown(); }

 private:
  // Feeds raw bytes from below into OpenSSL; false when the stream below has ended.
  bool Pull();
  // Hands what OpenSSL has written to below; false when that failed.
  bool Push();
  void TakeOutput(std::vector<uint8_t>& out);

  Transport& below_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::vector<uint8_t> plain_;  // decrypted bytes looked at by PeekNext, not yet read
  size_t plainAt_ = 0;
  std::vector<uint8_t> stage_;  // plain text gathered into full records before writing
  std::vector<uint8_t> raw_;    // a read buffer for records from below
  bool ended_ = false;
};

}  // namespace testserver::tds
