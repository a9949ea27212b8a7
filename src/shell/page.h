// The page, embedded into the program at build time.
#pragma once

#include <string_view>

namespace torvak::shell {

std::string_view embeddedPage();

}  // namespace torvak::shell
