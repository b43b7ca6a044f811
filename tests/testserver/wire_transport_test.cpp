// The byte stream under a connection: the socket transport's contract (every byte of a
// gathered write even when the kernel takes it in pieces, a peek that consumes nothing, a
// shutdown from another thread, no SIGPIPE), and a connection served in-process over layers
// that behave as TLS will: reads that end anywhere, and bytes read ahead before anyone asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testserver/Engine.h"
#include "testserver/tds/Connection.h"
#include "testserver/tds/Server.h"
#include "testserver/tds/Transport.h"

using testserver::Engine;
using testserver::tds::Connection;
using testserver::tds::ServerOptions;
using testserver::tds::SocketTransport;
using testserver::tds::Transport;

namespace {

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Hands one end to a transport, which closes it.
  int Release(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
  int fd[2] = {-1, -1};
};

void OnSignal(int) {}

// SIGUSR1 interrupts blocking calls (no SA_RESTART) while the guard lives.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST(SocketTransport, GatheredWriteArrivesWholeAndInOrderWhenTakenInPieces) {
  SocketPair pair;
  int small = 4096;
  setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SocketTransport writer(pair.Release(0));
  SocketTransport reader(pair.Release(1));

  // More entries than one system call takes, empty ones among them.
  std::vector<uint8_t> data(3 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 9));
  std::vector<iovec> iov;
  for (size_t at = 0, k = 0; at < data.size(); ++k) {
    size_t len = k % 10 == 0 ? 0 : std::min(data.size() - at, (k * 37) % 1500 + 1);
    iov.push_back({&data[at], len});
    at += len;
  }
  ASSERT_GT(iov.size(), 3000u);
  const std::vector<iovec> asGiven = iov;

  // Signals that land while the writer is blocked cut its sendmsg short, so the write resumes
  // inside an entry.
  InterruptingSignal guard;
  bool written = false;
  std::thread thread([&] { written = writer.WriteVectored(iov.data(), iov.size()); });
  std::vector<uint8_t> got;
  uint8_t buf[1000];
  while (got.size() < data.size()) {
    pthread_kill(thread.native_handle(), SIGUSR1);
    size_t n = reader.Read(buf, sizeof buf);
    if (n == 0) {
      ADD_FAILURE() << "the stream ended after " << got.size() << " bytes";
      reader.Shutdown();  // lets a writer still blocked fail
      break;
    }
    got.insert(got.end(), buf, buf + n);
  }
  thread.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(got == data);
  for (size_t k = 0; k < iov.size(); ++k) {
    ASSERT_EQ(iov[k].iov_base, asGiven[k].iov_base) << k;
    ASSERT_EQ(iov[k].iov_len, asGiven[k].iov_len) << k;
  }
}

TEST(SocketTransport, PeekShowsTheNextByteWithoutTakingIt) {
  SocketPair pair;
  SocketTransport t(pair.Release(0));
  uint8_t next = 0xEE;
  EXPECT_EQ(t.PeekNext(next), Transport::Peek::Nothing);

  const uint8_t packet[8] = {6, 1, 0, 8, 0, 0, 1, 0};
  ASSERT_EQ(write(pair.fd[1], packet, sizeof packet), 8);
  ASSERT_EQ(t.PeekNext(next), Transport::Peek::Byte);
  EXPECT_EQ(next, 6);
  ASSERT_EQ(t.PeekNext(next), Transport::Peek::Byte);
  uint8_t got[8] = {};
  ASSERT_TRUE(t.ReadExact(got, sizeof got));
  EXPECT_EQ(std::memcmp(got, packet, 8), 0);

  EXPECT_EQ(t.PeekNext(next), Transport::Peek::Nothing);
  close(pair.Release(1));
  EXPECT_EQ(t.PeekNext(next), Transport::Peek::Ended);
  EXPECT_EQ(t.Read(got, sizeof got), 0u);
}

TEST(SocketTransport, ShutdownFromAnotherThreadEndsABlockedRead) {
  SocketPair pair;
  SocketTransport t(pair.Release(0));
  size_t got = 1;
  std::thread reader([&] {
    uint8_t buf[16];
    got = t.Read(buf, sizeof buf);
  });
  t.Shutdown();
  reader.join();
  EXPECT_EQ(got, 0u);
  t.Shutdown();  // idempotent
}

TEST(SocketTransport, NothingIsHandedOutAfterShutdownEvenIfQueued) {
  SocketPair pair;
  SocketTransport t(pair.Release(0));
  ASSERT_EQ(write(pair.fd[1], "\x01\x01\x00\x09\x00\x00\x01\x00X", 9), 9);
  t.Shutdown();
  uint8_t next = 0, buf[16];
  EXPECT_EQ(t.PeekNext(next), Transport::Peek::Ended);
  EXPECT_EQ(t.Read(buf, sizeof buf), 0u);
  iovec one{buf, 1};
  EXPECT_FALSE(t.WriteVectored(&one, 1));
}

TEST(SocketTransport, WritingToAGonePeerFailsWithoutSigpipe) {
  // The test process keeps SIGPIPE's default action: a raised one would end it.
  SocketPair pair;
  SocketTransport t(pair.Release(0));
  close(pair.Release(1));
  std::vector<uint8_t> data(1 << 16, 0x5A);
  iovec iov{data.data(), data.size()};
  EXPECT_FALSE(t.WriteVectored(&iov, 1));
  EXPECT_FALSE(t.WriteVectored(&iov, 1));
  uint8_t next = 0;
  EXPECT_EQ(t.PeekNext(next), Transport::Peek::Ended);
}

// --- A connection over layers ---

// Hands out at most 1, 2, ... 7 bytes per Read, so headers and bodies arrive split at every
// offset, the way TLS records cut a stream.
class Trickle final : public Transport {
 public:
  explicit Trickle(std::unique_ptr<Transport> below) : below_(std::move(below)) {}
  size_t Read(void* buf, size_t n) override {
    step_ = step_ % 7 + 1;
    return below_->Read(buf, std::min(n, step_));
  }
  bool WriteVectored(const iovec* iov, size_t count) override {
    return below_->WriteVectored(iov, count);
  }
  Peek PeekNext(uint8_t& next) override { return below_->PeekNext(next); }
  void Shutdown() override { below_->Shutdown(); }

 private:
  std::unique_ptr<Transport> below_;
  size_t step_ = 0;
};

// Takes everything waiting below on each refill, as a TLS layer decrypts whole records: bytes
// of the next request may sit here while the socket below is empty.
class ReadAhead final : public Transport {
 public:
  explicit ReadAhead(std::unique_ptr<Transport> below) : below_(std::move(below)) {}
  size_t Read(void* buf, size_t n) override {
    if (at_ == held_.size()) {
      held_.resize(1 << 16);
      held_.resize(below_->Read(held_.data(), held_.size()));
      at_ = 0;
      if (held_.empty()) return 0;
    }
    n = std::min(n, held_.size() - at_);
    std::memcpy(buf, held_.data() + at_, n);
    at_ += n;
    return n;
  }
  bool WriteVectored(const iovec* iov, size_t count) override {
    return below_->WriteVectored(iov, count);
  }
  Peek PeekNext(uint8_t& next) override {
    if (at_ < held_.size()) {
      next = held_[at_];
      return Peek::Byte;
    }
    return below_->PeekNext(next);
  }
  void Shutdown() override { below_->Shutdown(); }

 private:
  std::unique_ptr<Transport> below_;
  std::vector<uint8_t> held_;
  size_t at_ = 0;
};

enum : uint8_t { kSqlBatch = 1, kReply = 4, kAttention = 6, kLogin7 = 16, kPrelogin = 18 };
constexpr uint16_t kDoneCount = 0x10, kDoneAttn = 0x20, kDoneError = 0x02;

void PutLe(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::vector<uint8_t> Utf16(const std::string& ascii) {
  std::vector<uint8_t> b;
  for (char c : ascii) PutLe(b, uint8_t(c), 2);
  return b;
}

// A message cut into packets of at most packetSize bytes.
std::vector<uint8_t> Packets(uint8_t type, const std::vector<uint8_t>& payload,
                             size_t packetSize) {
  std::vector<uint8_t> out;
  size_t at = 0;
  uint8_t id = 1;
  do {
    size_t n = std::min(payload.size() - at, packetSize - 8);
    bool last = at + n == payload.size();
    const uint8_t h[8] = {type, uint8_t(last ? 1 : 0), uint8_t((n + 8) >> 8), uint8_t(n + 8),
                          0, 0, id++, 0};
    out.insert(out.end(), h, h + 8);
    out.insert(out.end(), payload.begin() + long(at), payload.begin() + long(at + n));
    at += n;
  } while (at < payload.size());
  return out;
}

std::vector<uint8_t> Login7(const std::string& user, const std::string& password,
                            const std::string& database) {
  std::vector<uint8_t> b;
  PutLe(b, 0, 4);  // length, set below
  PutLe(b, 0x74000004, 4);
  PutLe(b, 4096, 4);
  b.resize(94, 0);  // the rest of the fixed part: flags zero, every other field empty
  std::vector<uint8_t> pw = Utf16(password);
  for (auto& c : pw) c = uint8_t(((c << 4) | (c >> 4)) ^ 0xA5);
  auto field = [&](size_t at, const std::vector<uint8_t>& data) {
    b[at] = uint8_t(b.size());
    b[at + 1] = uint8_t(b.size() >> 8);
    b[at + 2] = uint8_t(data.size() / 2);
    b[at + 3] = uint8_t(data.size() / 2 >> 8);
    b.insert(b.end(), data.begin(), data.end());
  };
  field(40, Utf16(user));
  field(44, pw);
  field(68, Utf16(database));
  b[0] = uint8_t(b.size());
  b[1] = uint8_t(b.size() >> 8);
  return b;
}

std::vector<uint8_t> SqlBatch(const std::string& sql) {
  std::vector<uint8_t> b;
  PutLe(b, 22, 4);  // ALL_HEADERS: the transaction descriptor header only
  PutLe(b, 18, 4);
  PutLe(b, 2, 2);
  PutLe(b, 0, 8);
  PutLe(b, 1, 4);
  std::vector<uint8_t> text = Utf16(sql);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

struct Done {
  uint16_t status = 0xFFFF;
  uint16_t cmd = 0;
  uint64_t count = 0;
};

// One engine and one connection served on its own thread over a socket pair; the test is the
// client on the other end.
class Served {
 public:
  template <class Layer>
  static std::unique_ptr<Served> Over() {
    auto s = std::make_unique<Served>();
    auto base = std::make_unique<SocketTransport>(s->pair_.Release(0));
    s->connection_ = std::make_unique<Connection>(std::make_unique<Layer>(std::move(base)), 51,
                                                  s->engine_, s->options_);
    s->thread_ = std::thread([c = s->connection_.get()] {
      c->Serve();
      c->Shutdown();  // the client sees the end at once, as when the server reaps it
    });
    return s;
  }
  Served() {
    options_.user = "tester";
    options_.password = "pw";
    options_.database = "QuorSample";
    engine_.SetDatabaseName(options_.database);
    engine_.AddGenerated("Gen", 3000);
    engine_.AddGenerated("Huge", 50000000);
  }
  ~Served() {
    close(pair_.Release(1));
    if (connection_) connection_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(send(pair_.fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // The payload of one whole reply; fails the test rather than read more than limit bytes.
  std::vector<uint8_t> Reply(size_t limit = 1 << 20) {
    std::vector<uint8_t> payload;
    for (;;) {
      uint8_t h[8];
      if (!ReadAll(h, 8)) {
        ADD_FAILURE() << "the connection ended inside a reply";
        return payload;
      }
      EXPECT_EQ(h[0], kReply);
      size_t len = (size_t(h[2]) << 8) | h[3];
      size_t at = payload.size();
      payload.resize(at + len - 8);
      if (!ReadAll(payload.data() + at, len - 8)) {
        ADD_FAILURE() << "the connection ended inside a packet";
        return payload;
      }
      if (h[1] & 1) return payload;
      if (payload.size() > limit) {
        ADD_FAILURE() << "the reply goes on past " << limit << " bytes";
        return payload;
      }
    }
  }
  // The DONE token that ends a reply (TDS 7.2 and later: 13 bytes).
  static Done LastDone(const std::vector<uint8_t>& reply) {
    Done d;
    if (reply.size() < 13 || reply[reply.size() - 13] != 0xFD) return d;
    const uint8_t* p = &reply[reply.size() - 12];
    d.status = uint16_t(GetLe(p, 2));
    d.cmd = uint16_t(GetLe(p + 2, 2));
    d.count = GetLe(p + 4, 8);
    return d;
  }
  void LogIn(size_t packetSize) {
    std::vector<uint8_t> prelogin = {0, 0, 6, 0, 6, 0xFF, 16, 0, 0, 0, 0, 0};
    Send(Packets(kPrelogin, prelogin, packetSize));
    ASSERT_FALSE(Reply().empty());
    Send(Packets(kLogin7, Login7("tester", "pw", "QuorSample"), packetSize));
    Done d = LastDone(Reply());
    ASSERT_EQ(d.status, 0) << "login refused";
  }

 private:
  bool ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(pair_.fd[1], p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  SocketPair pair_;
  Engine engine_;
  ServerOptions options_;
  std::unique_ptr<Connection> connection_;
  std::thread thread_;
};

// The Id values of a reply to "SELECT Id FROM dbo.Gen": one int column, sent as INTN(4).
std::vector<int64_t> Ids(const std::vector<uint8_t>& r) {
  std::vector<int64_t> ids;
  size_t i = 0;
  if (r.size() < 12 || r[0] != 0x81 || GetLe(&r[1], 2) != 1) return ids;
  i = 3 + 4 + 2;  // column count, user type, flags
  if (r[i] != 0x26 || r[i + 1] != 4) return ids;
  i += 2;
  i += 1 + 2 * size_t(r[i]);  // the column name
  while (i + 6 <= r.size() && r[i] == 0xD1 && r[i + 1] == 4) {
    ids.push_back(int64_t(int32_t(GetLe(&r[i + 2], 4))));
    i += 6;
  }
  return ids;
}

TEST(ConnectionOverLayers, RequestsReadInPiecesAcrossPacketsAreWhole) {
  auto served = Served::Over<Trickle>();
  // Small packets: the login and the batch span several, each read in pieces.
  ASSERT_NO_FATAL_FAILURE(served->LogIn(64));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    served->Send(Packets(kSqlBatch, SqlBatch("SELECT Id FROM dbo.Gen"), 64));
    std::vector<uint8_t> reply = served->Reply();
    std::vector<int64_t> ids = Ids(reply);
    ASSERT_EQ(ids.size(), 3000u);
    for (size_t k = 0; k < ids.size(); ++k) ASSERT_EQ(ids[k], int64_t(k + 1));
    Done d = Served::LastDone(reply);
    EXPECT_EQ(d.status, kDoneCount);
    EXPECT_EQ(d.count, 3000u);
  }
}

TEST(ConnectionOverLayers, AttentionAlreadyHeldByTheLayerStopsAStreamingResult) {
  auto served = Served::Over<ReadAhead>();
  ASSERT_NO_FATAL_FAILURE(served->LogIn(4096));
  // Request and attention in one write: the layer takes both off the socket with the request,
  // so only the layer can tell the server the attention is there.
  std::vector<uint8_t> both = Packets(kSqlBatch, SqlBatch("SELECT * FROM dbo.Huge"), 4096);
  std::vector<uint8_t> attention = Packets(kAttention, {}, 4096);
  both.insert(both.end(), attention.begin(), attention.end());
  served->Send(both);
  Done d = Served::LastDone(served->Reply(16 << 20));
  EXPECT_EQ(d.status, kDoneAttn);

  // The connection goes on.
  served->Send(Packets(kSqlBatch, SqlBatch("SELECT Id FROM dbo.Gen"), 4096));
  std::vector<uint8_t> reply = served->Reply();
  EXPECT_EQ(Ids(reply).size(), 3000u);
  EXPECT_EQ(Served::LastDone(reply).status & kDoneError, 0);
}

}  // namespace
