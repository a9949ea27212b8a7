// Runs a program of ours as a child process and reads its standard output line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace torvak::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::vector<std::string> lines;
  std::string err;  // standard error
};

// Runs argv; onLine may return false to send SIGINT to the child (once). The child is killed after limit.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::function<bool(const std::string&)>& onLine = {},
                         std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace torvak::test
