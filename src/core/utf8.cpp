/*
 * Steps through bytes of uncertain encoding one character at a time, to judge them or to copy them
 * out in a repaired form. The check and both writers use the same stateless decoder, so they agree
 * on what is valid. It reports a length, or 0 for a failure, and the caller moves the index.
 */
#include "core/utf8.h"

namespace torvak {

size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut off at the end of s fails
  // instead of reading past it.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    r = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool isValidUtf8(std::string_view s) {
  char32_t r = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

std::string repairedUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += kReplacement;
      // Skips one byte only, so a good character right after a broken one survives: E2 82 41 gives
      // two replacements and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string terminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F))
      out += kReplacement;
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace torvak
