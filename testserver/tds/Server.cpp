/*
 * Accepts TDS clients on a loopback socket and runs each connection on a thread of its own. Listen
 * must come first, since Run polls the socket it opens. Run loops in the caller's thread until a
 * byte in the wake pipe ends it, then closes the socket and joins the clients. The client list is
 * shared state under a mutex, and a thread reports its end through an atomic flag that the accept
 * loop picks up later.
 */
#include "testserver/tds/Server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "testserver/tds/Connection.h"
#include "testserver/tds/Transport.h"

namespace testserver::tds {

struct Server::Client {
  std::unique_ptr<Connection> connection;
  std::thread thread;
  std::atomic<bool> finished{false};
};

Server::Server(Engine& engine, ServerOptions options)
    : engine_(engine), options_(std::move(options)) {
  // Non-blocking, so that RequestStop can't hang on a full pipe.
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
}

Server::~Server() {
  // Client threads use the engine and the options, so they are joined before any member goes away.
  ReapFinished(true);
  if (listenFd_ >= 0) close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

int Server::Listen() {
  std::string host = options_.bind == "localhost" ? "127.0.0.1" : options_.bind;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127)
      throw std::runtime_error("refusing to listen on non-loopback address " + options_.bind);
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr = v4;
    a->sin_port = htons(uint16_t(options_.port));
    addrLen = sizeof *a;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6))
      throw std::runtime_error("refusing to listen on non-loopback address " + options_.bind);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = v6;
    a->sin6_port = htons(uint16_t(options_.port));
    addrLen = sizeof *a;
  } else {
    throw std::runtime_error("not an IP address: " + options_.bind);
  }

  listenFd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
    throw std::runtime_error("cannot bind " + options_.bind + ":" + std::to_string(options_.port) +
                             ": " + std::strerror(errno));
  if (listen(listenFd_, 64) != 0)
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  // With port 0 the system chose the port, so the real one is read back from the socket.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  port_ = bound.ss_family == AF_INET
              ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
              : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return port_;
}

std::string Server::Address() const {
  std::string host = options_.bind == "localhost" ? "127.0.0.1" : options_.bind;
  return host + ":" + std::to_string(port_);
}

void Server::RequestStop() {
  char c = 1;
  ssize_t r = write(wakePipe_[1], &c, 1);
  (void)r;  // a full pipe already holds a wake-up
}

void Server::Run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // The one-second timeout lets finished clients be reaped even when nobody connects.
    int r = poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    // The byte is never read out, so a stop requested before Run starts still ends it at once.
    if (fds[1].revents) break;
    ReapFinished(false);
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto client = std::make_unique<Client>();
    client->connection = std::make_unique<Connection>(std::make_unique<SocketTransport>(fd),
                                                       nextSpid_++, engine_, options_);
    // Ids run from 51 to 30000 and then start again at 51.
    if (nextSpid_ > 30000) nextSpid_ = 51;
    Client* raw = client.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      clients_.push_back(std::move(client));
    }
    // The thread holds a plain pointer, which stays valid because a Client is destroyed only after
    // its thread is joined.
    raw->thread = std::thread([raw] {
      try {
        raw->connection->Serve();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "mssql-testserver: connection ended: %s\n", e.what());
      }
      raw->finished = true;
    });
  }
  close(listenFd_);
  listenFd_ = -1;
  ReapFinished(true);
}

// Joins and destroys clients: the finished ones, or every one after shutting its connection down.
// They are moved to a local list first, so the mutex isn't held while a join waits.
void Server::ReapFinished(bool all) {
  std::list<std::unique_ptr<Client>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (all || (*it)->finished) {
        if (all) (*it)->connection->Shutdown();
        done.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

}  // namespace testserver::tds
