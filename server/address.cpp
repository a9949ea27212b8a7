/*
 * Turns address text into bytes with inet_pton and back with inet_ntop, so that different
 * spellings of one address give the same string. Both public functions run on parse and write;
 * they differ in how they treat text that does not parse and the low half of an IPv6 address.
 */
#include "address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace torvak::server {
namespace {

struct Parsed {
  int family = AF_UNSPEC;
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
};

std::optional<Parsed> parse(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  Parsed parsed;
  if (inet_pton(AF_INET, s.c_str(), parsed.bytes.data()) == 1) {
    parsed.family = AF_INET;
    return parsed;
  }
  if (inet_pton(AF_INET6, s.c_str(), parsed.bytes.data()) != 1) return std::nullopt;
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), parsed.bytes.begin())) {
    std::memmove(parsed.bytes.data(), parsed.bytes.data() + kMapped.size(), 4);
    parsed.family = AF_INET;
    return parsed;
  }
  parsed.family = AF_INET6;
  return parsed;
}

std::string write(const Parsed& parsed) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  inet_ntop(parsed.family, parsed.bytes.data(), text.data(), text.size());
  return text.data();
}

}  // namespace

std::optional<std::string> normalAddress(std::string_view text) {
  const auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  return write(*parsed);
}

std::string clientGroup(std::string_view address) {
  auto parsed = parse(address);
  if (!parsed) return std::string(address);
  if (parsed->family == AF_INET) return write(*parsed);
  // Clears bytes 8 to 15, so 2001:db8:1:2::5 and 2001:db8:1:2::9 fall into one group.
  std::fill(parsed->bytes.begin() + 8, parsed->bytes.end(), 0);
  return write(*parsed) + "/64";
}

}  // namespace torvak::server
