#pragma once

// A loopback TCP relay between the driver and a test server that replaces byte patterns in
// the server's result messages (TDS type 4, read whole before they go on), so a test can hand
// the driver values the test server cannot produce itself (an unpaired UTF-16 surrogate, for
// one). Each pattern is replaced by bytes of the same length, so packet lengths stay right.
// Anything that is not TDS framing (a fully encrypted stream) is relayed unchanged.
// Test-only; header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class RewritingProxy {
 public:
  using Rewrites = std::vector<std::pair<std::string, std::string>>;  // pattern -> same-length bytes

  RewritingProxy(int targetPort, Rewrites rewrites) : targetPort_(targetPort), rewrites_(std::move(rewrites)) {
    for (const auto& [from, to] : rewrites_)
      if (from.size() != to.size() || from.empty()) throw std::invalid_argument("rewrites keep their length");
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0)
      throw std::runtime_error("proxy: cannot listen");
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~RewritingProxy() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : relays_) t.join();
  }

  RewritingProxy(const RewritingProxy&) = delete;
  RewritingProxy& operator=(const RewritingProxy&) = delete;

  int Port() const { return port_; }
  std::string ServerName() const { return "127.0.0.1," + std::to_string(port_); }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(targetPort_));
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  static bool SendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Rewrites the payload of the packets pending[0, end) as one stream, so a pattern may
  // straddle two packets.
  void Rewrite(std::string& pending, std::size_t end) const {
    std::string payload;
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < end;) {
      const std::size_t length = PacketLength(pending, at);
      starts.push_back(at + 8);
      payload.append(pending, at + 8, length - 8);
      at += length;
    }
    for (const auto& [from, to] : rewrites_)
      for (std::size_t i = payload.find(from); i != std::string::npos; i = payload.find(from, i + from.size()))
        payload.replace(i, to.size(), to);
    std::size_t taken = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t length = PacketLength(pending, starts[k] - 8) - 8;
      pending.replace(starts[k], length, payload, taken, length);
      taken += length;
    }
  }

  static std::size_t PacketLength(const std::string& s, std::size_t at) {
    return (static_cast<unsigned char>(s[at + 2]) << 8) | static_cast<unsigned char>(s[at + 3]);
  }

  // Sends each whole message of `pending` (packets up to one marked last) on, the payload of
  // a result message rewritten; keeps an incomplete one.
  bool ForwardPackets(std::string& pending, bool& raw, int to) const {
    std::size_t at = 0;
    while (!raw && pending.size() - at >= 8) {
      const auto type = static_cast<unsigned char>(pending[at]);
      const std::size_t length = PacketLength(pending, at);
      if ((type != 0x04 && type != 0x12) || length < 8) {
        raw = true;  // not TDS framing (e.g. TLS records): relayed as they are
        break;
      }
      if (pending.size() - at < length) break;
      at += length;
      if ((static_cast<unsigned char>(pending[at - length + 1]) & 0x01) == 0) continue;  // the message goes on
      if (type == 0x04) Rewrite(pending, at);
      if (!SendAll(to, pending.data(), at)) return false;
      pending.erase(0, at);
      at = 0;
    }
    if (raw) {
      if (!SendAll(to, pending.data(), pending.size())) return false;
      pending.clear();
    }
    return true;
  }

  void Relay(int client, int server) {
    std::string pending;
    bool raw = false;
    char buffer[65536];
    for (bool open = true; open && !stop_;) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        open = n > 0 && SendAll(server, buffer, static_cast<std::size_t>(n));
      }
      if (open && p[1].revents) {
        const ssize_t n = recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        open = ForwardPackets(pending, raw, client);
      }
    }
    close(client);
    close(server);
  }

  int targetPort_;
  Rewrites rewrites_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
};

}  // namespace testsupport
