// torvak-server's command line: what it accepts, and that every malformed value is refused.
#include "options.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace torvak::server {
namespace {

// Runs parseOptions over two tables of command lines. The first pairs each accepted line with the
// complete Options it must produce, built by applying a small change to the defaults. The second
// lists lines that must yield an error, many of them one step beyond a value the first table
// accepts. Arguments are joined with spaces only to label a failing row.
std::string joined(const std::vector<std::string_view>& args) {
  std::string out;
  for (const auto arg : args) out += std::string(arg) + ' ';
  return out;
}

// The defaults with some fields changed.
template <typename Change>
Options with(Change change) {
  // Starting from the defaults lets a row name just the fields its arguments set; a parser that
  // touches another field still fails the comparison.
  Options options;
  change(options);
  return options;
}

TEST(ServerOptions, Accepted) {
  const struct {
    std::vector<std::string_view> args;
    Options options;
  } cases[] = {
      {{}, {}},
      {{"--listen", "0.0.0.0:0"}, with([](Options& o) {
         o.host = "0.0.0.0";
         o.port = 0;
       })},
      {{"--listen", "[::1]:8443"}, with([](Options& o) {
         // The brackets only separate the address from the port and are not kept in the host.
         o.host = "::1";
         o.port = 8443;
       })},
      {{"--listen", "[::]:65535"}, with([](Options& o) {
         o.host = "::";
         // The highest port; the refused table holds 65536.
         o.port = 65535;
       })},
      {{"--listen", "127.0.0.1:00080"}, with([](Options& o) { o.port = 80; })},
      {{"--threads", "1"}, with([](Options& o) { o.threads = 1; })},
      {{"--threads", "256"}, with([](Options& o) { o.threads = 256; })},
      {{"--threads", "3", "--threads", "4"}, with([](Options& o) { o.threads = 4; })},
      {{"--test-mode", "--exit-on-stdin-close", "--db", "h.db", "--downloads", "d"}, with([](Options& o) {
         o.testMode = o.exitOnStdinClose = true;
         o.dbPath = "h.db";
         o.downloads = "d";
       })},
      {{"--header-timeout", "1", "--idle-timeout", "2", "--write-timeout", "3", "--body-window", "4",
        "--body-min-bytes", "0", "--max-connections", "6", "--max-per-address", "7", "--drain-timeout", "0",
        "--no-access-log", "--test-mode-any-address"},
       with([](Options& o) {
         o.headerTimeoutMs = 1;
         o.idleTimeoutMs = 2;
         o.writeTimeoutMs = 3;
         o.bodyWindowMs = 4;
         // Zero is a valid value here and for the drain timeout, while the other limits in this
         // row refuse it.
         o.bodyMinBytes = 0;
         o.maxConnections = 6;
         o.maxPerAddress = 7;
         o.drainTimeoutMs = 0;
         o.accessLog = false;
         o.testModeAnyAddress = true;
       })},
      {{"--data", "/var/lib/torvak", "--queue-size", "1", "--keep-addresses-days", "7"}, with([](Options& o) {
         o.dataDir = "/var/lib/torvak";
         o.queueSize = 1;
         // Days are converted and kept in seconds, 7 * 86400 = 604800, in the same field that
         // --keep-addresses-seconds sets.
         o.keepAddressesSeconds = 7 * 86400;
       })},
      {{"--keep-addresses-seconds", "0"}, with([](Options& o) { o.keepAddressesSeconds = 0; })},
      {{"--postgres", "postgresql://torvak@db.example/history"},
       with([](Options& o) { o.postgres = "postgresql://torvak@db.example/history"; })},
      {{"--tls-key", "k.pem", "--tls-cert", "c.pem"}, with([](Options& o) {
         // The key is given before the certificate, so the pair may come in either order; either
         // one alone is refused.
         o.tlsCert = "c.pem";
         o.tlsKey = "k.pem";
       })},
      {{"--submission-burst", "0"}, with([](Options& o) { o.submissionBurst = 0; })},
      {{"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1"}, with([](Options& o) {
         // Repeating this option collects the addresses in order, whereas a repeated --threads
         // keeps the last value.
         o.trustedProxies = {"127.0.0.1", "::1"};
       })},
  };
  for (const auto& c : cases) {
    const auto [options, err] = parseOptions(c.args);
    EXPECT_FALSE(err) << joined(c.args) << err.text();
    // Compares whole structures, so a field added to Options is covered only if its equality
    // operator includes it.
    EXPECT_EQ(options, c.options) << joined(c.args);
  }
}

TEST(ServerOptions, Refused) {
  const std::vector<std::string_view> cases[] = {
      {"--verbose"},
      {"--trusted-proxy"},
      {"--submission-burst", "-1"},
      {"--submission-burst", "10000000"},
      {"--trusted-proxy", "proxy.example"},
      {"--trusted-proxy", "10.0.0.0/8"},
      {"listen", "127.0.0.1:80"},
      {"--listen"},
      {"--listen", "127.0.0.1"},
      {"--listen", ":80"},
      {"--listen", "127.0.0.1:"},
      {"--listen", "[]:80"},
      {"--listen", "[::1:80"},
      {"--listen", "[::1]"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "127.0.0.1:-1"},
      {"--listen", "127.0.0.1:+80"},
      {"--listen", "127.0.0.1:8e1"},
      {"--listen", "127.0.0.1:4294967376"},  // 2^32 + 80: no wrap-around to port 80
      {"--listen", "127.0.0.1:99999999999999999999"},
      {"--threads", "0"},
      {"--threads", "257"},
      {"--threads", "-1"},
      {"--threads", ""},
      {"--threads", "4294967298"},
      {"--threads"},
      {"--db", ""},
      {"--db"},
      {"--downloads", ""},
      {"--data", ""},
      {"--data"},
      {"--postgres", ""},
      {"--postgres"},
      {"--queue-size", "0"},
      {"--queue-size", "1000001"},
      {"--keep-addresses-days", "-1"},
      {"--keep-addresses-days", "1.5"},
      {"--keep-addresses-seconds", "9999999999"},
      {"--tls-cert", "c.pem"},
      {"--tls-key", "k.pem"},
      {"--test-mode", "--threads", "2", "extra"},
      // Limits: none may be switched off by zero or made endless.
      {"--header-timeout", "0"},
      {"--idle-timeout", "0"},
      {"--write-timeout", "0"},
      {"--body-window", "0"},
      {"--max-connections", "0"},
      {"--max-per-address", "0"},
      {"--header-timeout", "3600001"},
      {"--drain-timeout", "-1"},
      {"--body-min-bytes", "1e3"},
      {"--max-connections"},
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(parseOptions(args).err) << joined(args);
  }
}

}  // namespace
}  // namespace torvak::server
