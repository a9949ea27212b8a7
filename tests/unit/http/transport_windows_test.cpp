// The WinHTTP backend against a small loopback server: answers and bodies, a request body with its
// length, cancellation and the time limit against a server that never answers.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"

namespace torvak::http {
namespace {

using namespace std::chrono_literals;

// Answers by path: /hello, /count (the number of body bytes received), /stall (nothing, until the
// server goes away); anything else 404.
class LoopbackServer {
 public:
  LoopbackServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    {
      // Connections the client keeps for reuse would otherwise stay open until Wine drops them. Closing
      // a socket ends a blocking receive on it (shutting it down does not, under Wine).
      std::lock_guard lk(mu_);
      closing_ = true;
      for (SOCKET s : open_) closesocket(s);
      open_.clear();
    }
    cv_.notify_all();
    closesocket(listener_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    WSACleanup();
  }

  std::string base() const { return base_; }

  // Waits until a request to /stall has arrived.
  void waitForStall() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return stalled_ > 0; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      {
        std::lock_guard lk(mu_);
        if (closing_) {
          closesocket(s);
          continue;
        }
        open_.push_back(s);
      }
      conns_.emplace_back([this, s] { serve(s); });
    }
  }

  void serve(SOCKET s) {
    std::string in;
    char buf[16384];
    for (;;) {
      size_t headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = in.substr(0, headEnd);
        size_t bodyLen = 0;
        if (size_t at = head.find("Content-Length: "); at != std::string::npos)
          bodyLen = std::stoul(head.substr(at + 16));
        while (in.size() < headEnd + 4 + bodyLen) {
          int n = recv(s, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        std::string path = head.substr(head.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        if (path == "/stall") {
          std::unique_lock lk(mu_);
          ++stalled_;
          cv_.notify_all();
          cv_.wait(lk, [this] { return closing_; });
          break;
        }
        std::string status = "200 OK";
        std::string body;
        if (path == "/hello") {
          body = "hello world";
        } else if (path == "/count") {
          body = std::to_string(in.size() - headEnd - 4);
        } else {
          status = "404 Not Found";
        }
        std::string out =
            "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        send(s, out.data(), static_cast<int>(out.size()), 0);
        in.erase(0, headEnd + 4 + bodyLen);
        continue;
      }
      int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    std::lock_guard lk(mu_);
    if (std::erase(open_, s) > 0) closesocket(s);  // else the destructor closed it
  }

  SOCKET listener_;
  std::string base_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // only the acceptor adds to it, joined after the acceptor
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SOCKET> open_;
  int stalled_ = 0;
  bool closing_ = false;
};

TransportSettings settings() {
  TransportSettings s;
  s.connectTimeout = 5s;
  s.maxConnsPerHost = 2;
  return s;
}

TEST(WinHttpTransport, AnswersAndBodies) {
  LoopbackServer server;
  auto transport = makeTransport(settings());
  Client client(*transport, 20s);
  struct Case {
    const char* method;
    const char* path;
    size_t bodyBytes;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"GET", "/hello", 0, 200, "hello world"},
      {"GET", "/missing", 0, 404, ""},
      {"POST", "/count", 0, 200, "0"},
      {"POST", "/count", 3'000'000, 200, "3000000"},  // many pieces of the request body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.bodyBytes));
    Request req;
    req.method = c.method;
    req.url = server.base() + c.path;
    size_t sent = 0;
    if (c.bodyBytes > 0) {
      req.contentLength = static_cast<int64_t>(c.bodyBytes);
      req.body = [&](char* buf, size_t cap) {
        size_t n = std::min(cap, c.bodyBytes - sent);
        std::fill_n(buf, n, 'x');
        sent += n;
        return n;
      };
    }
    std::string body;
    auto [resp, err] = client.fetch(req, body, 1 << 20);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(resp.bodyErr);
    EXPECT_EQ(resp.status, c.wantStatus);
    EXPECT_EQ(body, c.wantBody);
  }
}

TEST(WinHttpTransport, AStalledRequestEndsByCancellationOrTimeLimit) {
  LoopbackServer server;
  auto transport = makeTransport(settings());
  {
    // The server holds the request until it goes away: only the cancellation can end it.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([&server, cancel = cancel] {
      server.waitForStall();
      cancel();
    });
    Request req;
    req.ctx = ctx;
    req.method = "GET";
    req.url = server.base() + "/stall";
    auto [resp, err] = Client(*transport, 0s).drain(req);
    canceller.join();
    EXPECT_TRUE(err.is(ErrorKind::Canceled)) << err.text();
  }
  {
    Request req;
    req.method = "GET";
    req.url = server.base() + "/stall";
    auto [resp, err] = Client(*transport, 300ms).drain(req);
    EXPECT_TRUE(err.is(ErrorKind::Timeout)) << err.text();
  }
}

TEST(WinHttpTransport, ABodyShorterThanItsLengthIsAnError) {
  LoopbackServer server;
  auto transport = makeTransport(settings());
  Request req;
  req.method = "POST";
  req.url = server.base() + "/count";
  req.contentLength = 100;
  bool given = false;
  req.body = [&](char* buf, size_t) {
    if (given) return size_t{0};
    given = true;
    std::fill_n(buf, 10, 'x');
    return size_t{10};
  };
  auto [resp, err] = Client(*transport, 20s).drain(req);
  EXPECT_TRUE(err) << "status " << resp.status;
}

}  // namespace
}  // namespace torvak::http
