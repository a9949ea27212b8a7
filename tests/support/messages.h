// Comparing with the catalogue's messages where part of a message depends on timing.
#pragma once

#include <string>

namespace torvak::test {

// A counted message ("… (3×) …") written with the count 0, up to its count.
inline std::string beforeCount(const std::string& text) {
  return text.substr(0, text.find("0×"));
}

}  // namespace torvak::test
