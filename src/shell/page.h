// The page and the window's icon (a PNG rendered from data/icons), embedded at build time.
#pragma once

#include <string_view>

namespace torvak::shell {

std::string_view embeddedPage();
std::string_view embeddedIcon();

}  // namespace torvak::shell
