// The window program's command line: it reads none but --help and --version.
#pragma once

#include <optional>

namespace torvak::shell {

// Answers --help or --version and gives the exit status; nullopt when the window should open (any
// other argument is ignored).
std::optional<int> answerArguments(int argc, char** argv);

}  // namespace torvak::shell
