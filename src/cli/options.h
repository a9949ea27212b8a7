// torvak-cli's command line, read before anything starts: a bad value stops the program here, not
// after the test has begun.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/torvak.h"

namespace torvak::cli {

enum class Output { Text, Json, Csv };

struct Options {
  std::string mode = "auto";
  std::string target = "torvak";
  Output output = Output::Text;
  bool progress = true;  // text output only
  bool bytes = false;    // text output only: MB/s instead of Mb/s
  int repeat = 1;
  int intervalSeconds = 0;
  Settings settings = Settings::builtIn();
};

constexpr int kMaxRepeat = 100000;
constexpr int kMaxIntervalSeconds = 86400;

// What reading the command line gave: options to run with, or the exit status to stop with (help,
// version, bad usage). out goes to standard output, err (errors and warnings) to standard error.
struct Parsed {
  std::optional<Options> options;
  int exitCode = 0;
  std::string out;
  std::string err;
};

// args without the program's name.
Parsed parseOptions(const std::vector<std::string>& args);

}  // namespace torvak::cli
