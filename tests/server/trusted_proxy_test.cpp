// A trusted proxy is recognised by its address, however the option or the peer writes it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "endpoints.h"
#include "options.h"

namespace torvak::server {
namespace {

TEST(ServerTrustedProxy, MatchedAsAnAddressAndTheForwardedClientNormalised) {
  const struct {
    std::string_view option;
    std::string peer;
    std::string forwarded;
    std::string want;
  } cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"0:0:0:0:0:0:0:1", "::1", "198.51.100.7", "198.51.100.7"},
      {"2001:DB8:0:0::1", "2001:db8::1", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "::ffff:127.0.0.1", "198.51.100.7", "198.51.100.7"},
      // The address taken from the header is written as every other client address is.
      {"127.0.0.1", "127.0.0.1", "::ffff:198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "127.0.0.1", "2001:DB8:0:0:0:0:0:5", "2001:db8::5"},
      // Anyone else's header is ignored.
      {"127.0.0.1", "127.0.0.2", "198.51.100.7", "127.0.0.2"},
      {"::1", "127.0.0.1", "198.51.100.7", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> args{"--trusted-proxy", c.option};
    const auto [options, err] = parseOptions(args);
    ASSERT_FALSE(err) << c.option << ": " << err.text();
    const Headers headers{{"X-Forwarded-For", c.forwarded}};
    EXPECT_EQ(clientAddress(c.peer, headers, options.trustedProxies), c.want) << c.option << " " << c.peer;
  }
}

TEST(ServerTrustedProxy, NamesAndNetworksRefusedWithTheReason) {
  for (const std::string_view value : {"proxy.example", "10.0.0.0/8", "127.0.0.1:80", "[::1]", ""}) {
    const std::vector<std::string_view> args{"--trusted-proxy", value};
    const auto [options, err] = parseOptions(args);
    ASSERT_TRUE(err) << value;
    EXPECT_NE(err.text().find("not a numeric IPv4 or IPv6 address"), std::string::npos) << err.text();
  }
}

}  // namespace
}  // namespace torvak::server
