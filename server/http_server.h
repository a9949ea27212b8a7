#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "endpoints.h"

namespace torvak::server {

// The HTTP/1.1 transport: accepts connections on one address and serves each on its own coroutine,
// on a pool of I/O threads, so a slow peer never holds up the others.
class HttpServer {
 public:
  // Binds and listens at once (port 0 picks a free one); throws when that fails.
  HttpServer(ServerState& state, const std::string& host, std::uint16_t port, int threads);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address clients use, e.g. "http://127.0.0.1:43127" (a wildcard address becomes loopback).
  std::string base() const;

  // Serves until SIGINT or SIGTERM.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvak::server
