// torvak-server: the own speed-test server. Prints the base address it serves as its first line.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "downloads.h"
#include "endpoints.h"
#include "http_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: torvak-server [--listen HOST:PORT] [--db PATH] [--test-mode] [--threads N]\n"
    "                     [--tls-cert PEM --tls-key PEM]\n"
    "  --listen HOST:PORT  numeric address (IPv6 in brackets) and port; port 0 picks a free one\n"
    "                      (default 127.0.0.1:8080)\n"
    "  --db PATH           SQLite file for the result history (default: kept in memory)\n"
    "  --test-mode         enable the /__test control API (fault injection, request log)\n"
    "  --threads N         I/O threads (default 2)\n"
    "  --downloads DIR     serve the update manifest and release files in DIR under /download/\n"
    "  --tls-cert PEM      serve HTTPS with this certificate chain (needs --tls-key)\n"
    "  --tls-key PEM       the certificate's private key\n"
    "  --exit-on-stdin-close\n"
    "                      stop when standard input reaches its end; a test harness passes a pipe\n"
    "                      so that the server never outlives it, even when the harness is killed\n";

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
};

std::optional<unsigned long> parseNumber(const std::string& text, unsigned long max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value > max) return std::nullopt;
  return value;
}

bool parseListen(const std::string& text, Options& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  const auto port = parseNumber(text.substr(colon + 1), 65535);
  if (!port) return false;
  options.host = host;
  options.port = static_cast<std::uint16_t>(*port);
  return true;
}

std::optional<Options> parseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--test-mode") {
      options.testMode = true;
    } else if (arg == "--exit-on-stdin-close") {
      options.exitOnStdinClose = true;
    } else if (arg == "--listen" && hasValue) {
      if (!parseListen(argv[++i], options)) return std::nullopt;
    } else if (arg == "--db" && hasValue) {
      options.dbPath = argv[++i];
      if (options.dbPath.empty()) return std::nullopt;
    } else if (arg == "--tls-cert" && hasValue) {
      options.tlsCert = argv[++i];
    } else if (arg == "--tls-key" && hasValue) {
      options.tlsKey = argv[++i];
    } else if (arg == "--downloads" && hasValue) {
      options.downloads = argv[++i];
      if (options.downloads.empty()) return std::nullopt;
    } else if (arg == "--threads" && hasValue) {
      const auto threads = parseNumber(argv[++i], 256);
      if (!threads || *threads == 0) return std::nullopt;
      options.threads = static_cast<int>(*threads);
    } else {
      return std::nullopt;
    }
  }
  // Both or neither: a certificate without its key (or the reverse) is a mistake, not plain HTTP.
  if (options.tlsCert.empty() != options.tlsKey.empty()) return std::nullopt;
  return options;
}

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

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  const auto options = parseArguments(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // A reader of our stdout may go away after the first line; that must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (!options->downloads.empty()) torvak::server::setDownloadFolder(options->downloads);
    torvak::server::ServerState state(options->dbPath, options->testMode);
    std::optional<torvak::server::TlsFiles> tls;
    if (!options->tlsCert.empty()) tls = torvak::server::TlsFiles{options->tlsCert, options->tlsKey};
    torvak::server::HttpServer server(state, options->host, options->port, options->threads, tls);
    std::cout << server.base() << std::endl;
    if (options->exitOnStdinClose) stopWhenStdinCloses();
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "torvak-server: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
