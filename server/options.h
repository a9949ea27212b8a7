// torvak-server's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  std::size_t queueSize = 256;
  std::uint64_t keepAddressesSeconds = 30 * 86400;

  bool operator==(const Options&) const = default;
};

// What --help prints, and what a refused command line prints on standard error.
extern const std::string_view kUsage;

// The options after the program name, or nothing when one is unknown, lacks its value or has a bad one.
std::optional<Options> parseOptions(std::span<const std::string_view> args);

}  // namespace torvak::server
