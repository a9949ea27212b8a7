// A TCP listener on a free loopback port, on POSIX sockets or Winsock. It never accepts by itself: the
// system completes connections into its backlog, so a client that connects here gets no answer until
// the test takes the connection and gives one.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace torvak::test {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
inline void closeSocket(SocketHandle s) {
  closesocket(s);
}
inline void startSockets() {
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
}
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
inline void closeSocket(SocketHandle s) {
  ::close(s);
}
inline void startSockets() {}
#endif

// One accepted connection, closed with the object.
class Connection {
 public:
  explicit Connection(SocketHandle s = kNoSocket) : s_(s) {}
  Connection(Connection&& o) noexcept : s_(std::exchange(o.s_, kNoSocket)) {}
  Connection& operator=(Connection&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Connection() {
    if (s_ != kNoSocket) closeSocket(s_);
  }
  bool valid() const { return s_ != kNoSocket; }
  void send(const std::string& data) const {
#ifdef _WIN32
    [[maybe_unused]] int n = ::send(s_, data.data(), static_cast<int>(data.size()), 0);
#else
    [[maybe_unused]] auto n = ::send(s_, data.data(), data.size(), MSG_NOSIGNAL);
#endif
  }

 private:
  SocketHandle s_;
};

class LoopbackListener {
 public:
  LoopbackListener() {
    startSockets();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    bool ready = s_ != kNoSocket && ioctlsocket(s_, FIONBIO, &nonBlocking) == 0;
    int len = sizeof a;
#else
    s_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ready = s_ != kNoSocket;
    socklen_t len = sizeof a;
#endif
    if (!ready || ::bind(s_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s_, 128) != 0 ||
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "loopback listener";
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    if (s_ != kNoSocket) closeSocket(s_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string port() const { return std::to_string(port_); }
  std::string base() const { return "http://127.0.0.1:" + port(); }
  // Takes one waiting connection; an invalid one when none came.
  Connection acceptPending() const {
#ifdef _WIN32
    return Connection(::accept(s_, nullptr, nullptr));
#else
    return Connection(::accept4(s_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
#endif
  }

 private:
  SocketHandle s_ = kNoSocket;
  int port_ = 0;
};

// Whether this machine can reach ::1.
inline bool hasIPv6Loopback() {
  startSockets();
  SocketHandle s = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (s == kNoSocket) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(9);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closeSocket(s);
  return ok;
}

}  // namespace torvak::test
