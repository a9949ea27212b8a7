// The home subnets: a client address inside one of them may be on the LAN of the own server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvak {

struct IPv4Net {
  uint32_t addr = 0;
  uint32_t mask = 0;
};
// The five home subnets, in order.
const std::vector<IPv4Net>& homeNets();
// Parses dotted-decimal IPv4 (host byte order); false when it does not parse.
bool parseIPv4(const std::string& text, uint32_t& out);
// Parses "a.b.c.d/n"; false when it does not parse.
bool parseCIDR(const std::string& text, IPv4Net& out);

}  // namespace torvak
