#pragma once

// The byte stream under one TDS connection. Connection reads requests, writes replies, looks
// for an attention and ends the stream only through a Transport, so that something can sit
// between it and the socket: TLS, whose handshake travels inside PRELOGIN packets before its
// records flow raw, and which is dropped again after the login when only the login is to be
// encrypted. That is why a connection's transport can change while the connection lives, and
// why looking for an attention is a question to the transport (which may already hold the
// bytes, decrypted) and not to the socket.
//
// Thread affinity: one thread at a time (the connection's serving thread) makes every call
// except Shutdown, which any thread may make at any time, also while the serving thread is
// blocked in Read or WriteVectored.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

namespace testserver::tds {

class Transport {
 public:
  // Releases what the transport owns (a socket transport closes its descriptor). Sends
  // nothing (no goodbye such as a TLS close_notify) and does not block.
  virtual ~Transport() = default;

  // Blocks until at least one byte is available, then moves up to n (> 0) bytes into buf and
  // returns how many. May return fewer than n although more are on the way: a packet can arrive
  // in pieces, and a TLS layer hands out what one record held. Returns 0 once the stream has
  // ended (the peer closed it, it failed, or Shutdown was called); every later Read returns 0.
  virtual size_t Read(void* buf, size_t n) = 0;

  // Writes all bytes of the count buffers in order, blocking until the last one is handed on.
  // The buffers stay the caller's and are not modified. Returns false when the stream failed or
  // was shut down; how much reached the peer is then unknown and the stream is of no further
  // use (later writes fail too). Never raises SIGPIPE.
  virtual bool WriteVectored(const iovec* iov, size_t count) = 0;

  enum class Peek {
    Nothing,  // no byte available yet, or (a layer) not without blocking; ask again later
    Byte,     // the next byte is available and stored in `next`; it is not consumed
    Ended,    // the stream has ended as Read would report
  };
  // Never blocks. Whether the next byte of the stream can be read now, from what this
  // transport holds or from what waits below it. Asked at a packet boundary, that byte is the
  // next packet's type: this is how the server notices an attention while it streams a reply.
  virtual Peek PeekNext(uint8_t& next) = 0;

  // Ends the stream in both directions at once: a Read or WriteVectored blocked in another
  // thread returns, and every later call reports the end. Sends nothing; never fails;
  // idempotent; any thread. A layer forwards it to the transport below and touches none of
  // its own state, so it needs no lock.
  virtual void Shutdown() = 0;

  // Reads until n bytes are in buf (true) or the stream ends first (false; buf then holds a
  // part). Serving thread only, like Read.
  bool ReadExact(void* buf, size_t n);
};

// A connected stream socket, plain.
class SocketTransport final : public Transport {
 public:
  // Takes ownership of fd, a connected blocking stream socket; the destructor closes it.
  explicit SocketTransport(int fd);
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  size_t Read(void* buf, size_t n) override;
  bool WriteVectored(const iovec* iov, size_t count) override;
  Peek PeekNext(uint8_t& next) override;
  void Shutdown() override;

 private:
  bool Ended() const { return ended_ || shut_.load(std::memory_order_relaxed); }

  const int fd_;
  bool ended_ = false;  // serving thread only
  // Bytes already queued would still be handed out after the socket's own shutdown.
  std::atomic<bool> shut_{false};
};

}  // namespace testserver::tds
