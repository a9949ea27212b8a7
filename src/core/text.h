// Small text helpers shared by every layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvak {

// An ASCII letter in lower case; any other byte as it is.
inline char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII letters compared without regard to case (header names, keys, host names).
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Text with the ASCII letters in lower case; other bytes stay as they are.
inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Lower-case base-36 digits of v.
std::string base36(uint64_t v);

}  // namespace torvak
