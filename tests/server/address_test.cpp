/*
 * Runs address texts through normalAddress and clientGroup to check that spellings of one address
 * give one text, and that IPv6 clients are counted by their /64 network.
 */
#include "address.h"

#include <gtest/gtest.h>

namespace torvak::server {
namespace {

TEST(ClientAddress, OneTextPerAddressAndOneGroupPerSubscriber) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: not a numeric address
    const char* group;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"0:0:0:0:0:0:0:1", "::1", "::/64"},
      {"2001:DB8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::7", "2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::7", "2001:db8:1:3::7", "2001:db8:1:3::/64"},
      {"localhost", nullptr, "localhost"},
      {"", nullptr, ""},
      {"127.0.0.1 ", nullptr, "127.0.0.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto normal = normalAddress(c.text);
    if (c.normal) {
      ASSERT_TRUE(normal);
      EXPECT_EQ(*normal, c.normal);
    } else {
      EXPECT_FALSE(normal);
    }
    // The group is checked for non-addresses too: the text itself comes back unchanged, trailing
    // blank included, so such a caller still has a key.
    EXPECT_EQ(clientGroup(c.text), c.group);
  }
}

}  // namespace
}  // namespace torvak::server
