#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// A loopback TCP relay that records every byte it forwards: a client connects to Port(), the
// recorder connects to the target port and copies both directions until either side closes.
// It sees exactly what crosses the network, so a test can check that a secret never does.
// Connections are served one after another on one thread (a test's client makes one at a time).
// The constructor throws std::runtime_error when it cannot listen; the destructor closes every
// socket and joins the thread. Bytes() may be called from any thread at any time.
class TcpRecorder {
 public:
  explicit TcpRecorder(int targetPort);
  ~TcpRecorder();
  TcpRecorder(const TcpRecorder&) = delete;
  TcpRecorder& operator=(const TcpRecorder&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1,PORT", the form the connection tab takes.
  std::string ServerName() const { return "127.0.0.1," + std::to_string(port_); }
  // Everything forwarded so far, both directions in the order it passed.
  std::string Bytes() const;
  int Connections() const { return connections_.load(); }

 private:
  void Run();
  void Relay(int client);

  const int target_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string bytes_;
  std::thread thread_;
};

// The forms a password can take inside a LOGIN7 packet: UTF-16LE, and UTF-16LE with TDS's
// reversible scrambling (nibbles swapped, XOR 0xA5). A capture holding neither never carried
// the password in the clear.
std::string Utf16Le(const std::string& ascii);
std::string TdsScrambled(const std::string& ascii);

}  // namespace testsupport
