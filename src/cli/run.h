// torvak-cli's program: its entry point calls it with the real profiles; a test build may shorten the
// phases through `adjust`.
#pragma once

#include "app/torvak.h"

namespace torvak::cli {

// Returns the process's exit status: 0 done, 1 failed, 2 bad usage, 130 stopped by the user.
int run(int argc, char** argv, ProfileAdjust adjust = {});

}  // namespace torvak::cli
