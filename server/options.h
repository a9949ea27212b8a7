// torvak-server's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace torvak::server {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::string dbPath;
  bool testMode = false;
  bool exitOnStdinClose = false;
  int threads = 2;
  std::string downloads;
  std::string tlsCert;
  std::string tlsKey;
  std::string dataDir;
  // A libpq connection string: the history in PostgreSQL instead of --data or --db.
  std::string postgres;
  std::size_t queueSize = 256;
  std::uint64_t keepAddressesSeconds = 30 * 86400;

  // What one client may hold: times in milliseconds, the body rate as bytes per window.
  unsigned long headerTimeoutMs = 10000;
  unsigned long idleTimeoutMs = 10000;
  unsigned long writeTimeoutMs = 30000;
  unsigned long bodyWindowMs = 8000;
  unsigned long bodyMinBytes = 32u << 10;
  unsigned long bodyTimeoutMs = 60000;
  unsigned long maxConnections = 2000;
  unsigned long maxPerAddress = 64;
  unsigned long crowdedPerAddress = 16;
  unsigned long formBudget = 32u << 20;
  unsigned long drainTimeoutMs = 10000;
  // Threads that make the pages and how many page requests may wait for them.
  unsigned long pageThreads = 2;
  unsigned long pageQueue = 64;
  // PostgreSQL: opening a connection (seconds) and one statement (milliseconds) at most.
  unsigned long postgresConnectTimeoutS = 5;
  unsigned long postgresStatementTimeoutMs = 5000;
  bool accessLog = true;
  // Results one address may submit at once; the allowance grows back one every 10 s. 0: no limit.
  std::size_t submissionBurst = 100;
  // What the whole server stores in a day: results and MiB of their texts (0: no limit). A result
  // takes at most about 4.5 KiB, the application's about 1 KiB.
  std::uint64_t resultsPerDay = 50000;
  std::uint64_t storeMiBPerDay = 256;
  // Reverse proxies whose X-Forwarded-For names the client (numeric addresses).
  std::vector<std::string> trustedProxies;
  // The test mode on a non-loopback address, for tests inside a private network namespace only.
  bool testModeAnyAddress = false;

  bool operator==(const Options&) const = default;
};

// What --help prints, and what a refused command line prints on standard error.
extern const std::string_view kUsage;

// The options after the program name, or an error naming the first one that is unknown, lacks its
// value or has a bad one.
Expected<Options> parseOptions(std::span<const std::string_view> args);

}  // namespace torvak::server
