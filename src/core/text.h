// Small text helpers shared by every layer.
#pragma once

#include <algorithm>
#include <string_view>

namespace torvak {

// ASCII letters compared without regard to case (header names, keys, host names).
inline bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace torvak
