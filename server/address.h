// Client addresses as the server compares and counts them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvak::server {

// A numeric IPv4 or IPv6 address in one text per address: IPv4-mapped IPv6 becomes IPv4, IPv6 is
// written in its shortest form ("0:0:0:0:0:0:0:1" and "::1" compare equal). Nullopt when not numeric.
std::optional<std::string> normalAddress(std::string_view text);

// What the per-client caps count: an IPv4 address itself, an IPv6 address's /64 ("2001:db8:1:2::/64"),
// as a subscriber commonly holds a whole /64 and could otherwise count as 2^64 clients. Text that is not
// a numeric address is its own group.
std::string clientGroup(std::string_view address);

}  // namespace torvak::server
