/*
 * Turns the command line into an Options value, or into an error that names what was refused, in
 * one pass from left to right. In parseOptions, plain bounded numbers go through the kLimitFlags
 * table, the other options have a branch of their own or share one, and numbers are read by
 * parseNumber. A repeated option replaces its earlier value, except --trusted-proxy, which adds to
 * a list. Only the pairing of the TLS files is checked across options here; main checks the listen
 * address for test mode and the choice of store.
 */
#include "options.h"

#include <optional>
#include <string>
#include <utility>

#include "address.h"
#include "endpoints.h"

namespace torvak::server {
namespace {

// Returns nullopt for empty text, signs, spaces, more than nine characters or a value above max,
// which is itself allowed. Leading zeros count towards the nine, so "0000000080" is refused. These
// checks come before std::stoul, which would throw on text without digits.
std::optional<unsigned long> parseNumber(std::string_view text, unsigned long max) {
  // Nine digits cannot overflow, and no limit here needs more.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 9) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(std::string(text));
  if (value > max) return std::nullopt;
  return value;
}

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:8080" gives host
// ::1 and port 8080. A missing host (":8080") is refused. options is written only after both parts
// passed, and whether the host is a valid address is not checked here.
bool parseListen(std::string_view text, Options& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    // The size test refuses "[]" and also a lone "[", for which size() - 2 below would wrap
    // around.
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  const auto port = parseNumber(text.substr(colon + 1), 65535);
  if (!port) return false;
  options.host = host;
  options.port = static_cast<std::uint16_t>(*port);
  return true;
}

// The transport limits, each a number in its range.
struct LimitFlag {
  std::string_view name;
  // A pointer to member lets one branch of parseOptions set whichever field the row names; that
  // field has to be an unsigned long.
  unsigned long Options::*field;
  unsigned long min;
  unsigned long max;
};
// A new row is enough for parseOptions to accept a flag, but kUsage has to be extended by hand.
// Both bounds are inclusive, and a max above 999999999 could not be reached, as parseNumber stops
// at nine digits. --postgres-connect-timeout is in seconds, the other timeouts and --body-window
// in milliseconds.
constexpr LimitFlag kLimitFlags[] = {
    {"--header-timeout", &Options::headerTimeoutMs, 1, 3600000},
    {"--idle-timeout", &Options::idleTimeoutMs, 1, 3600000},
    {"--write-timeout", &Options::writeTimeoutMs, 1, 3600000},
    {"--body-window", &Options::bodyWindowMs, 1, 3600000},
    {"--body-min-bytes", &Options::bodyMinBytes, 0, 100000000},
    {"--body-timeout", &Options::bodyTimeoutMs, 1, 3600000},
    {"--max-connections", &Options::maxConnections, 1, 1000000},
    {"--max-per-address", &Options::maxPerAddress, 1, 1000000},
    {"--crowded-per-address", &Options::crowdedPerAddress, 1, 1000000},
    {"--form-budget", &Options::formBudget, 65536, 999999999},
    {"--drain-timeout", &Options::drainTimeoutMs, 0, 3600000},
    {"--page-threads", &Options::pageThreads, 1, 64},
    {"--page-queue", &Options::pageQueue, 1, 100000},
    {"--postgres-connect-timeout", &Options::postgresConnectTimeoutS, 1, 3600},
    {"--postgres-statement-timeout", &Options::postgresStatementTimeoutMs, 1, 3600000},
};

const LimitFlag* limitFlag(std::string_view name) {
  for (const auto& flag : kLimitFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

}  // namespace

// main prints this for --help and after a refused command line. The defaults quoted here are plain
// text, so they must be changed together with the values in the code.
const std::string_view kUsage =
    "usage: torvak-server [--help] [--version]\n"
    "       torvak-server [--listen HOST:PORT] [--data DIR | --postgres CONNINFO] [--test-mode]\n"
    "                     [--threads N] [--tls-cert PEM --tls-key PEM] [--downloads DIR]\n"
    "                     [--keep-addresses-days N] [--queue-size N]\n"
    "  --listen HOST:PORT  numeric address (IPv6 in brackets) and port; port 0 picks a free one\n"
    "                      (default 127.0.0.1:8080)\n"
    "  --data DIR          folder of the result history (history.db, SQLite; created when missing;\n"
    "                      default: a temporary folder removed at exit)\n"
    "  --db PATH           the history in this SQLite file instead\n"
    "  --postgres CONNINFO the history in PostgreSQL instead (a libpq connection string or URI; the\n"
    "                      environment variable TORVAK_POSTGRES when the option is absent); several\n"
    "                      servers may share one database. Keep the password in libpq's passfile\n"
    "                      (PGPASSFILE): the command line is visible to other local users\n"
    "  --keep-addresses-days N\n"
    "                      clear the clients' addresses from results older than N days (default 30)\n"
    "  --keep-addresses-seconds N\n"
    "                      the same in seconds\n"
    "  --queue-size N      results waiting to be stored at most; more are answered 503 (default 256)\n"
    "  --test-mode         enable the /__test control API (fault injection, request log); only on a\n"
    "                      loopback address unless --test-mode-any-address, which is for tests in a\n"
    "                      private network namespace and never for a reachable server\n"
    "  --threads N         I/O threads (default 2)\n"
    "  --downloads DIR     serve the update manifest and release files in DIR under /download/\n"
    "  --tls-cert PEM      serve HTTPS with this certificate chain (needs --tls-key)\n"
    "  --tls-key PEM       the certificate's private key\n"
    "  --exit-on-stdin-close\n"
    "                      stop when standard input reaches its end; a test harness passes a pipe\n"
    "                      so that the server never outlives it, even when the harness is killed\n"
    "  --header-timeout MS a request head must arrive whole within this (default 10000)\n"
    "  --idle-timeout MS   a kept-alive connection may wait this long for its next request (default 10000)\n"
    "  --write-timeout MS  a client that takes no answer bytes for this long is dropped (default 30000)\n"
    "  --body-window MS    a request body must bring --body-min-bytes within every such window\n"
    "  --body-min-bytes N  (defaults 8000 ms and 32768 bytes)\n"
    "  --body-timeout MS   a request body must end within this (default 60000); upload bodies over\n"
    "                      1 GiB are refused\n"
    "  --max-connections N open connections in all (default 2000); more are answered 503\n"
    "  --max-per-address N open connections from one client (an IPv4 address, an IPv6 /64; default 64)\n"
    "  --crowded-per-address N\n"
    "                      above 75 % of --max-connections, a client holding N connections gets no\n"
    "                      more (default 16): the rest stays for clients holding few\n"
    "  --form-budget N     bytes of result forms all connections may hold at once (default 33554432);\n"
    "                      beyond it forms are answered 503\n"
    "  --drain-timeout MS  on SIGTERM or SIGINT, how long requests under way may take (default 10000)\n"
    "  --no-access-log     no line per request on standard output\n"
    "  --submission-burst N results one client (an address; for IPv6 its /64) may submit at once, then\n"
    "                      one per 10 s (default 100; 0: no limit); more are answered 429\n"
    "  --results-per-day N results the whole server stores in a day (default 50000; 0: no limit)\n"
    "  --store-mib-per-day N\n"
    "                      MiB of result texts the whole server stores in a day (default 256; 0: no\n"
    "                      limit); beyond either, results are answered 503 until the day's allowance\n"
    "                      grows back\n"
    "  --page-threads N    threads that draw result images and query the history for pages (default 2)\n"
    "  --page-queue N      page requests that may wait for them; more are answered 503 (default 64)\n"
    "  --postgres-connect-timeout S\n"
    "                      opening a PostgreSQL connection may take this long (default 5; a\n"
    "                      connect_timeout in the connection string wins)\n"
    "  --postgres-statement-timeout MS\n"
    "                      one PostgreSQL statement may take this long, and a page waits at most this\n"
    "                      long for a free reading connection (default 5000); then the page says 503\n"
    "  --trusted-proxy IP  a reverse proxy in front of the server (repeatable): for its requests the\n"
    "                      client is the last address of X-Forwarded-For\n";

// Expects the arguments without the program name. --help and --version are not known here: main
// answers them before it calls this. On a refusal the Options part is a default one, so the caller
// has to look at the error first.
Expected<Options> parseOptions(std::span<const std::string_view> args) {
  // The branches pass the option's name, read before i moved on to the value, so "--queue-size 0"
  // is reported as --queue-size.
  const auto refused = [](std::string_view arg) {
    return Expected<Options>{{}, Error::make("bad option or value: " + std::string(arg))};
  };
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An option that needs a value but comes last fails this test in its branch, falls through to
    // the final else and is refused.
    const bool hasValue = i + 1 < args.size();
    if (arg == "--test-mode") {
      options.testMode = true;
    } else if (arg == "--exit-on-stdin-close") {
      options.exitOnStdinClose = true;
    } else if (arg == "--test-mode-any-address") {
      options.testModeAnyAddress = true;
    } else if (arg == "--no-access-log") {
      options.accessLog = false;
    } else if (arg == "--trusted-proxy" && hasValue) {
      // Kept in the form peers are compared in: "::ffff:127.0.0.1" is the IPv4 peer 127.0.0.1.
      const std::string_view address = args[++i];
      auto normal = normalAddress(address);
      if (!normal) {
        return {{},
                Error::make("--trusted-proxy " + std::string(address) +
                            ": not a numeric IPv4 or IPv6 address (no names, no networks)")};
      }
      options.trustedProxies.push_back(std::move(*normal));
    } else if (const auto* flag = limitFlag(arg); flag && hasValue) {
      // ++i steps over the value so that the loop does not read it as an option. With
      // --page-threads, 65 fails max in parseNumber and 0 fails min on the next line.
      const auto value = parseNumber(args[++i], flag->max);
      if (!value || *value < flag->min) return refused(arg);
      options.*flag->field = *value;
    } else if (arg == "--listen" && hasValue) {
      if (!parseListen(args[++i], options)) return refused(arg);
    } else if (arg == "--db" && hasValue) {
      options.dbPath = args[++i];
      // An empty value, as an unset shell variable can give, must not pass: main takes an empty
      // dbPath to mean that the option was absent.
      if (options.dbPath.empty()) return refused(arg);
    } else if (arg == "--postgres" && hasValue) {
      options.postgres = args[++i];
      if (options.postgres.empty()) return refused(arg);
    } else if (arg == "--data" && hasValue) {
      options.dataDir = args[++i];
      if (options.dataDir.empty()) return refused(arg);
    } else if ((arg == "--keep-addresses-days" || arg == "--keep-addresses-seconds") && hasValue) {
      const auto count = parseNumber(args[++i], 100000000);
      if (!count) return refused(arg);
      // Both spellings set the same field, so the later one wins. 30 days become 2592000 seconds;
      // the largest count, 100000000 days, gives 8640000000000, which needs the 64-bit product
      // that ULL ensures.
      options.keepAddressesSeconds = arg == "--keep-addresses-days" ? *count * 86400ULL : *count;
    } else if (arg == "--queue-size" && hasValue) {
      const auto size = parseNumber(args[++i], 1000000);
      if (!size || *size == 0) return refused(arg);
      options.queueSize = *size;
    } else if (arg == "--submission-burst" && hasValue) {
      const auto burst = parseNumber(args[++i], 1000000);
      // Zero is let through: it stands for no limit, as kUsage says.
      if (!burst) return refused(arg);
      options.submissionBurst = *burst;
    } else if ((arg == "--results-per-day" || arg == "--store-mib-per-day") && hasValue) {
      const auto count = parseNumber(args[++i], 100000000);
      // One check serves both options, and zero is accepted. The assignment below picks its target
      // with ?:, which works only while the two fields have the same type.
      if (!count) return refused(arg);
      (arg == "--results-per-day" ? options.resultsPerDay : options.storeMiBPerDay) = *count;
    } else if (arg == "--tls-cert" && hasValue) {
      options.tlsCert = args[++i];
    } else if (arg == "--tls-key" && hasValue) {
      options.tlsKey = args[++i];
    } else if (arg == "--downloads" && hasValue) {
      options.downloads = args[++i];
      if (options.downloads.empty()) return refused(arg);
    } else if (arg == "--threads" && hasValue) {
      const auto threads = parseNumber(args[++i], 256);
      if (!threads || *threads == 0) return refused(arg);
      options.threads = static_cast<int>(*threads);
    } else {
      return refused(arg);
    }
  }
  // Both or neither: a certificate without its key (or the reverse) is a mistake, not plain HTTP.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    // Tested after the loop because the two options may come in either order.
    return {{}, Error::make("--tls-cert and --tls-key go together")};
  }
  // std::move avoids a copy, as a local named inside braces is not moved by itself; the empty
  // second part means no error.
  return {std::move(options), {}};
}

}  // namespace torvak::server
