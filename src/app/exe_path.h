// The running program file, for the update and restart flow.
#pragma once

#include <string>

namespace torvak {

// Path of the running program with links resolved; the unresolved path when resolving fails;
// empty when the system cannot name it.
std::string exePath();

}  // namespace torvak
