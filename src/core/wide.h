// UTF-8 and the system's UTF-16 text on Windows (wide_windows.cpp). Invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace torvak {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);
// A zero-terminated system string; null gives "".
std::string narrow(const wchar_t* w);

}  // namespace torvak
