/*
 * Scans the arguments in order and lets the first one it knows decide, printing to standard output
 * and giving status 0, so "--foo --version --help" prints only the version.
 */
#include "shell/program.h"

#include <cstdio>
#include <string_view>

#include "app/torvak.h"

namespace torvak::shell {

std::optional<int> answerArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: torvak-speedtest [--help] [--version]\n"
          "Opens the TORVAK Speedtest window: latency, jitter, download and upload against the built-in\n"
          "servers. It takes no other options.\n");
      return 0;
    }
    if (arg == "--version") {
      std::printf("torvak-speedtest %s\n", appVersion);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace torvak::shell
