// UTF-8 checks for text from outside: a bad byte becomes U+FFFD where the text is written out, never
// an exception or a cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvak {

// Decodes the sequence at s[i] into r and returns its length; 0 when it is not valid UTF-8
// (overlong, surrogate, above U+10FFFF or cut short).
size_t decodeRune(std::string_view s, size_t i, char32_t& r);

// Whether all of s is valid UTF-8 by decodeRune's rule (text fields taken from outside).
bool isValidUtf8(std::string_view s);

// Every byte that does not start a valid sequence becomes U+FFFD; valid text comes back unchanged.
// For text that must be kept even when a sender cut it mid-character or wrote another encoding.
std::string repairedUtf8(std::string_view s);

// For a terminal: every byte that does not start a valid sequence and every control character (C0,
// DEL, C1) becomes U+FFFD, so outside text cannot move the cursor or send escape sequences.
std::string terminalText(std::string_view s);

}  // namespace torvak
