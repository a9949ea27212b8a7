#pragma once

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

}  // namespace torvak::server
