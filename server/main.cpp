// torvak-server: the own speed-test server. Prints the base address it serves as its first line.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/version.h"
#include "downloads.h"
#include "endpoints.h"
#include "http_server.h"
#include "options.h"
#include "result_image.h"
#include "store_postgres.h"

namespace {

// Turns the end of standard input into the same clean stop as SIGTERM.
void stopWhenStdinCloses() {
  std::thread([] {
    char chunk[256];
    for (;;) {
      const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    kill(getpid(), SIGTERM);
  }).detach();
}

torvak::server::Limits limitsOf(const torvak::server::Options& options) {
  using std::chrono::milliseconds;
  torvak::server::Limits limits;
  limits.headerTimeout = milliseconds(options.headerTimeoutMs);
  limits.idleTimeout = milliseconds(options.idleTimeoutMs);
  limits.writeTimeout = milliseconds(options.writeTimeoutMs);
  limits.bodyWindow = milliseconds(options.bodyWindowMs);
  limits.bodyMinBytes = options.bodyMinBytes;
  limits.bodyTimeout = milliseconds(options.bodyTimeoutMs);
  limits.maxConnections = options.maxConnections;
  limits.maxPerAddress = options.maxPerAddress;
  limits.crowdedPerAddress = options.crowdedPerAddress;
  limits.formBudget = options.formBudget;
  limits.drainTimeout = milliseconds(options.drainTimeoutMs);
  limits.accessLog = options.accessLog;
  limits.trustedProxies = options.trustedProxies;
  return limits;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGHUP reloads the certificate once serving; until then it must not end the process (its default),
  // nor stay blocked by a mask inherited from whoever started us.
  std::signal(SIGHUP, SIG_IGN);
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::cout << torvak::server::kUsage;
      return 0;
    }
    if (std::string_view(argv[i]) == "--version") {
      std::cout << "torvak-server " << torvak::appVersion << '\n';
      return 0;
    }
  }
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // A refused command line gets the usage, which says what is accepted.
  const auto [options, refused] = torvak::server::parseOptions(args);
  if (refused) {
    std::cerr << "torvak-server: " << refused.text() << '\n' << torvak::server::kUsage;
    return 2;
  }
  // The control API injects faults and shows what others sent: it is for the machine it runs on.
  if (options.testMode && !options.testModeAnyAddress && !torvak::server::isLoopbackOnly(options.host)) {
    std::cerr << "torvak-server: --test-mode needs a loopback listen address (127.0.0.0/8 or ::1), not "
              << options.host << '\n';
    return 2;
  }
  std::string postgres = options.postgres;
  if (const char* fromEnvironment = std::getenv("TORVAK_POSTGRES"); postgres.empty() && fromEnvironment) {
    postgres = fromEnvironment;
  }
  if (!postgres.empty()) {
    // Never the connection string itself in a message: it may hold a password.
    if (!options.dataDir.empty() || !options.dbPath.empty()) {
      std::cerr << "torvak-server: the history is either in PostgreSQL (--postgres or TORVAK_POSTGRES) or in "
                   "SQLite (--data, --db), not both\n";
      return 2;
    }
    // Any local user may read a command line; the environment only the server's own user.
    if (!options.postgres.empty() && torvak::server::conninfoHasPassword(postgres).value_or(false)) {
      std::cerr << "torvak-server: warning: the --postgres connection string holds a password, which other "
                   "local users can read on the command line; keep it in libpq's passfile (passfile=FILE "
                   "in the connection string, or PGPASSFILE) instead\n";
    }
  }
  // A reader of our stdout may go away after the first line; that must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (!options.downloads.empty()) torvak::server::setDownloadFolder(options.downloads);
    torvak::server::StoreSettings store{options.dataDir,
                                        options.dbPath,
                                        postgres,
                                        options.queueSize,
                                        std::chrono::seconds(options.keepAddressesSeconds),
                                        {std::chrono::seconds(options.postgresConnectTimeoutS),
                                         std::chrono::milliseconds(options.postgresStatementTimeoutMs),
                                         std::chrono::milliseconds(options.postgresStatementTimeoutMs)}};
    torvak::server::ServerState state(std::move(store), options.testMode, options.submissionBurst,
                                      {options.resultsPerDay, options.storeMiBPerDay << 20});
    state.pages.start(options.pageThreads, options.pageQueue);
    state.controlFromAnyHost = options.testModeAnyAddress;
    std::optional<torvak::server::TlsFiles> tls;
    if (!options.tlsCert.empty()) tls = torvak::server::TlsFiles{options.tlsCert, options.tlsKey};
    auto limits = limitsOf(options);
    if (const auto warning = torvak::server::raiseDescriptorLimit(limits); !warning.empty()) {
      std::cerr << "torvak-server: " << warning << '\n';
    }
    torvak::server::HttpServer server(state, options.host, options.port, options.threads, tls, limits);
    std::cout << server.base() << std::endl;
    if (options.exitOnStdinClose) stopWhenStdinCloses();
    server.run();
    // Queued results are committed and answered while the transport still exists to take the answers.
    state.results.stop();
    // Pages still queued are answered while the transport exists; nothing draws after the caches go.
    state.pages.stop();
    torvak::server::releaseDrawingCaches();
  } catch (const std::exception& e) {
    std::cerr << "torvak-server: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
