// Reading a handler's answer in the server's unit tests.
#pragma once

#include <string>
#include <string_view>

#include "endpoints.h"

namespace torvak::server::test {

// The first header of that name (names compared as written), or empty.
inline std::string headerValue(const Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace torvak::server::test
