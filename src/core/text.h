// Small text helpers shared by every layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvak {

// The text without the spaces and tabs around it (HTTP's optional white space).
inline std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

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

// Every occurrence of mark in s replaced by value (a value that holds the mark is not searched again).
inline void replaceAll(std::string& s, std::string_view mark, std::string_view value) {
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + value.size()))
    s.replace(at, mark.size(), value);
}

// Appends the two hex digits of a byte (lower case unless upper is set).
inline void appendHex(std::string& out, unsigned char b, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Lower-case base-36 digits of v.
std::string base36(uint64_t v);

}  // namespace torvak
