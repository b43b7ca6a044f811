/*
 * Implements the blocking byte stream over a plain socket, plus a read-until-full loop built on a
 * transport's own Read. An end or error met by the serving thread sticks in ended_, while
 * Shutdown, from whatever thread, sets shut_. Reads, writes and peeks test both through Ended
 * before they touch the socket, so a finished stream stays finished.
 */
#include "testserver/tds/Transport.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace testserver::tds {

bool Transport::ReadExact(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    size_t got = Read(p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

SocketTransport::SocketTransport(int fd) : fd_(fd) {}

SocketTransport::~SocketTransport() {
  if (fd_ >= 0) close(fd_);
}

size_t SocketTransport::Read(void* buf, size_t n) {
  while (!Ended()) {
    ssize_t r = recv(fd_, buf, n, 0);
    if (r > 0) return size_t(r);
    if (r < 0 && errno == EINTR) continue;
    // Reached on a close or a real error. recv also returns 0 for a zero-length request, which is
    // why n must be above 0.
    ended_ = true;
  }
  return 0;
}

bool SocketTransport::WriteVectored(const iovec* iov, size_t count) {
  // A batch within IOV_MAX, copied so that a partial write can advance its first entry
  // without touching the caller's array.
  constexpr size_t kBatch = 64;
  iovec batch[kBatch];
  size_t idx = 0;   // first entry not yet fully written
  size_t skip = 0;  // bytes of iov[idx] already written
  while (!Ended()) {
    while (idx < count && iov[idx].iov_len == skip) {
      ++idx;
      skip = 0;
    }
    if (idx == count) return true;
    size_t n = 0;
    for (size_t k = idx; k < count && n < kBatch; ++k) batch[n++] = iov[k];
    batch[0].iov_base = static_cast<uint8_t*>(batch[0].iov_base) + skip;
    batch[0].iov_len -= skip;
    msghdr msg{};
    msg.msg_iov = batch;
    msg.msg_iovlen = n;
    ssize_t r = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ended_ = true;
      break;
    }
    // With buffers of 5 and 10 bytes, skip 2 and r 6, done is 8: the first buffer is finished and
    // skip becomes 3 in the second.
    size_t done = skip + size_t(r);
    while (idx < count && done >= iov[idx].iov_len) done -= iov[idx++].iov_len;
    skip = done;
  }
  return false;
}

Transport::Peek SocketTransport::PeekNext(uint8_t& next) {
  if (Ended()) return Peek::Ended;
  for (;;) {
    ssize_t r = recv(fd_, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 1) return Peek::Byte;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Peek::Nothing;
    ended_ = true;
    return Peek::Ended;
  }
}

void SocketTransport::Shutdown() {
  shut_.store(true, std::memory_order_relaxed);
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace testserver::tds
