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
  // A poor 1 Mbit/s line shared by the client's 8 upload streams still gives each ~15 KiB/s; 32 KiB per
  // 8 s is a quarter of that and outlasts a few retransmission back-offs, while a slow-body flood now
  // pays 4 KiB/s for every slot it holds (it was 0.8).
  std::chrono::milliseconds bodyWindow{8000};  // a body must bring bodyMinBytes in every window
  std::uint64_t bodyMinBytes = 32u << 10;
  // An upload stream lasts one phase (seconds); a body is cut after this however fast it comes.
  std::chrono::milliseconds bodyTimeout{60000};
  std::uint64_t maxUploadBytes = 1ull << 30;  // larger announced bodies get 413 unread
  std::size_t maxConnections = 2000;
  std::size_t maxPerAddress = 64;  // per client group: an IPv4 address, an IPv6 /64
  // Above this share of maxConnections (in per cent) a client group holding crowdedPerAddress
  // connections gets no more, so a flood from a few groups cannot take the last places.
  unsigned crowdedPercent = 75;
  std::size_t crowdedPerAddress = 16;    // the client's 8 streams, twice
  std::uint64_t formBudget = 32u << 20;  // bytes of kept form bodies all connections may hold at once
  std::chrono::milliseconds drainTimeout{10000};  // requests under way when a stop is asked for
  bool accessLog = true;                          // a line per request on standard output
  std::vector<std::string> trustedProxies;        // whose X-Forwarded-For names the client
};

// True when every address host names is a loopback one (127.0.0.0/8, ::1): the test mode's control API
// must not be reachable from elsewhere. Resolves names through the local resolver only when they are not
// numeric.
bool isLoopbackOnly(const std::string& host);

// Fits the connection caps into `descriptors` open files, keeping what the server needs besides
// (listening socket, history, release files, refusals under way). Returns a warning when it had to lower
// them, empty otherwise.
std::string fitToDescriptors(Limits& limits, std::uint64_t descriptors);

// Raises the soft limit of open files to the hard one and fits the caps to what that allows; a warning
// when the caps had to be lowered.
std::string raiseDescriptorLimit(Limits& limits);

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
