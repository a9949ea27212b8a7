#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvak::server {

// Decodes one application/x-www-form-urlencoded component: '+' is a space, %XX a byte.
// A malformed escape stays as written.
std::string decodeComponent(std::string_view text);

// name=value pairs joined by '&'; the first occurrence of a name wins.
std::map<std::string, std::string> parseForm(std::string_view text);

// The decoded value of a query parameter, if present.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

// A query parameter that counts something: decimal digits only, else nothing. Every count is capped by
// its caller, so one too large for 64 bits reads as the largest value rather than as malformed.
std::optional<std::uint64_t> queryCount(std::string_view query, std::string_view name);

}  // namespace torvak::server
