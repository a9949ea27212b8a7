#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "endpoints.h"

namespace torvak::server {

// A certificate (with its chain) and its private key, both PEM files: the server then speaks HTTPS.
struct TlsFiles {
  std::string certificateFile;
  std::string keyFile;
};

// The HTTP/1.1 transport: accepts connections on one address and serves each on its own coroutine,
// on a pool of I/O threads, so a slow peer never holds up the others.
class HttpServer {
 public:
  // Binds and listens at once (port 0 picks a free one); throws when that fails.
  HttpServer(ServerState& state, const std::string& host, std::uint16_t port, int threads,
             const std::optional<TlsFiles>& tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address clients use, e.g. "http://127.0.0.1:43127" or "https://..." (a wildcard address becomes
  // loopback).
  std::string base() const;

  // Serves until SIGINT or SIGTERM.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvak::server
