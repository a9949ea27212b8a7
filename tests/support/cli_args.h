// torvak-cli's command line for tests: every server address (the own server's through --server, and the
// Ookla list) pointed at one loopback server, and the LAN server's certificate check at a port where
// nothing listens.
#pragma once

#include <string>
#include <vector>

namespace torvak::test {

inline std::vector<std::string> cliLoopbackArgs(const std::string& program, const std::string& base,
                                                const std::vector<std::string>& extra) {
  std::vector<std::string> a = {program, "--server", base, "--ookla-list-base", base, "--lan-tls-port", "1"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace torvak::test
