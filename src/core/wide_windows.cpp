/*
 * Converts between UTF-8 and UTF-16 through the Windows API, calling it twice: once to measure,
 * once to fill a string of that size.
 */
#include <windows.h>

#include "core/wide.h"

namespace torvak {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The explicit length means no terminator is needed or counted. A result of 0 signals failure
  // and ends in an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string narrow(const wchar_t* w) {
  return w ? narrow(std::wstring_view(w)) : std::string();
}

}  // namespace torvak
