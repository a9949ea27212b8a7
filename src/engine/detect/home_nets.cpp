/*
 * Parses IPv4 addresses and subnets strictly and keeps the fixed list of home subnets. The list is
 * built from text on first use with the same parser that serves other callers, and it does not
 * change afterwards.
 */
#include "engine/detect/home_nets.h"

#include <cstdlib>

namespace torvak {

namespace {

IPv4Net mustCIDR(const char* text) {
  auto n = parseCIDR(text);
  if (!n) std::abort();  // the list is fixed; a typo must not ship
  return *n;
}

}  // namespace

std::optional<uint32_t> parseIPv4(const std::string& text) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    while (j < text.size() && j - i < 3 && text[j] >= '0' && text[j] <= '9') ++j;
    // No digits, or a leading zero in a longer part, ends the parse: "0" passes, "01" does not.
    if (j == i || (j - i > 1 && text[i] == '0')) return std::nullopt;
    int octet = std::stoi(text.substr(i, j - i));
    if (octet > 255) return std::nullopt;
    v = v << 8 | static_cast<uint32_t>(octet);
    ++parts;
    if (parts < 4) {
      if (j >= text.size() || text[j] != '.') return std::nullopt;
      ++j;
    }
    i = j;
  }
  if (i != text.size()) return std::nullopt;
  return v;
}

std::optional<IPv4Net> parseCIDR(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto a = parseIPv4(text.substr(0, slash));
  if (!a) return std::nullopt;
  std::string bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int n = std::stoi(bits);
  if (n > 32) return std::nullopt;
  IPv4Net net;
  // A shift by the full 32 bits is undefined, hence the separate case for /0.
  net.mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  net.addr = *a & net.mask;
  return net;
}

const std::vector<IPv4Net>& homeNets() {
  static const std::vector<IPv4Net> nets = {mustCIDR("192.168.14.0/24"), mustCIDR("192.168.16.0/24"),
                                            mustCIDR("192.168.17.0/24"), mustCIDR("192.168.19.0/24"),
                                            mustCIDR("192.168.22.0/24")};
  return nets;
}

}  // namespace torvak
