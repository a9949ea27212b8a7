// The HTTP/1.1 transport (plain or TLS) with its per-client limits; Asio and Beast stay behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoints.h"

namespace torvak::server {

// A certificate (with its chain) and its private key, both PEM files: the server then speaks HTTPS.
struct TlsFiles {
  std::string certificateFile;
  std::string keyFile;
};

// What one client may take of the server. Every wait has an end and every buffer a size.
struct Limits {
  std::chrono::milliseconds headerTimeout{10000};  // from the first byte (or accept) to the end of the head
  std::chrono::milliseconds idleTimeout{10000};    // a kept-alive connection between requests
  std::chrono::milliseconds writeTimeout{30000};   // an answer that makes no progress
  std::chrono::milliseconds bodyWindow{10000};     // a body must bring bodyMinBytes in every window
  std::uint64_t bodyMinBytes = 8192;
  std::size_t maxConnections = 2000;
  std::size_t maxPerAddress = 64;
  std::chrono::milliseconds drainTimeout{10000};  // requests under way when a stop is asked for
  bool accessLog = true;                          // a line per request on standard output
  std::vector<std::string> trustedProxies;        // whose X-Forwarded-For names the client
};

// True when every address host names is a loopback one (127.0.0.0/8, ::1): the test mode's control API
// must not be reachable from elsewhere. Resolves names through the local resolver only when they are not
// numeric.
bool isLoopbackOnly(const std::string& host);

// The HTTP/1.1 transport: accepts connections on one address and serves each on its own coroutine,
// on a pool of I/O threads, so a slow peer never holds up the others.
class HttpServer {
 public:
  // Binds and listens at once (port 0 picks a free one); throws when that fails.
  HttpServer(ServerState& state, const std::string& host, std::uint16_t port, int threads,
             const std::optional<TlsFiles>& tls = std::nullopt, const Limits& limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address clients use, e.g. "http://127.0.0.1:43127" or "https://..." (a wildcard address becomes
  // loopback).
  std::string base() const;

  // Serves until SIGINT or SIGTERM, then stops accepting, lets the requests under way finish (at most
  // Limits::drainTimeout) and returns. SIGHUP loads the TLS certificate and key files again.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvak::server
