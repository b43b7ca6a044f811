/*
 * Stands between a client and a server on the loopback address, passes bytes both ways and keeps a
 * copy of them. The constructor opens the listening socket and starts a thread, which serves one
 * client at a time until either side ends. The destructor wakes that thread through a pipe and
 * joins it before closing what it uses. The recorded bytes are shared with callers under a mutex.
 */
#include "tests/support/TcpRecorder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

TcpRecorder::TcpRecorder(int targetPort) : target_(targetPort) {
  // Polled together with the sockets, so another thread can end a poll that has no timeout.
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system pick a free one; getsockname then reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_, 8) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listen_ >= 0) close(listen_);
    close(wake_[0]);
    close(wake_[1]);
    throw std::runtime_error("recorder cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started last, because Run uses the descriptors set up above.
  thread_ = std::thread([this] { Run(); });
}

TcpRecorder::~TcpRecorder() {
  char c = 1;
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  close(listen_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string TcpRecorder::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void TcpRecorder::Run() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // After an interrupted poll the revents are still the zeros set above, so the loop simply
    // polls again.
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    Relay(client);
    close(client);
  }
}

void TcpRecorder::Relay(int client) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(target_));
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) close(server);
    return;
  }
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) break;  // the wake-up stays in the pipe for Run
    bool done = false;
    for (int k = 0; k < 2 && !done; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(p[k].fd, buf, sizeof buf, 0);
      // Zero means that this side closed and a negative value is an error; either one ends the
      // relay in both directions.
      if (n <= 0) {
        done = true;
        break;
      }
      {
        // Recorded before it is sent on, so whatever a peer has received is already in Bytes. Both
        // directions go into one string, in the order they were read.
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(buf, static_cast<size_t>(n));
      }
      int to = k == 0 ? server : client;
      // send may take only part of the data, so the rest is sent in further rounds.
      for (ssize_t sent = 0; sent < n;) {
        // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end
        // the process.
        ssize_t w = send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        sent += w;
      }
    }
    if (done) break;
  }
  close(server);
}

// Right for ASCII only, where the high byte is zero: "A" becomes 41 00.
std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Swaps the two halves of each byte, then applies XOR with A5. For "a" the bytes 61 00 become 16
// 00 and then B3 A5.
std::string TdsScrambled(const std::string& ascii) {
  std::string out = Utf16Le(ascii);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    b = static_cast<unsigned char>((b << 4) | (b >> 4));
    c = static_cast<char>(b ^ 0xA5);
  }
  return out;
}

}  // namespace testsupport
