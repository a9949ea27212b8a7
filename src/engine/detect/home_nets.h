// The home subnets: a client address inside one of them may be on the LAN of the own server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvak {

struct IPv4Net {
  uint32_t addr = 0;
  uint32_t mask = 0;
};
// The five home subnets, in order.
const std::vector<IPv4Net>& homeNets();
// Parses dotted-decimal IPv4 (host byte order); empty when it does not parse.
std::optional<uint32_t> parseIPv4(const std::string& text);
// Parses "a.b.c.d/n"; empty when it does not parse.
std::optional<IPv4Net> parseCIDR(const std::string& text);

}  // namespace torvak
