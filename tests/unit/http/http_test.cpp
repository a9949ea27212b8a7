// Addresses and query components: the text every request is built from.
#include "http/http.h"

#include <gtest/gtest.h>

namespace torvak::http {
namespace {

// The host comes back without the brackets of an IPv6 address and without user and password. A
// colon counts as the start of a port only within the authority, so the one in "?q=a:b" is
// ignored.
TEST(ParseUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    // Empty when the address names no port: the parser does not fill in the scheme's default.
    const char* port;
  } cases[] = {
      {"http://127.0.0.1:8080/backend/empty.php?r=1", true, "http", "127.0.0.1", "8080"},
      {"https://speedtest.example/", true, "https", "speedtest.example", ""},
      {"https://host", true, "https", "host", ""},
      {"http://[::1]:443/x", true, "http", "::1", "443"},
      {"http://[fe80::1]", true, "http", "fe80::1", ""},
      {"http://user:pw@host:81/", true, "http", "host", "81"},
      {"http://host?q=a:b", true, "http", "host", ""},
      {"http://host#x", true, "http", "host", ""},
      {"host/path", false, "", "", ""},
      {"://host", false, "", "", ""},
      {"ht tp://host", false, "", "", ""},
      {"http://", false, "", "", ""},
      {"http:///path", false, "", "", ""},
      {"http://:80/", false, "", "", ""},
      {"http://host:8o/", false, "", "", ""},
      {"http://[::1/", false, "", "", ""},
      {"http://[::1]x/", false, "", "", ""},
      {"http://ho st/", false, "", "", ""},
      {"http://ho\tst/", false, "", "", ""},
      {"h\xc3\xa9://host", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = parseUrl(c.url);
    // Must be an ASSERT: when the outcome differs, going on could read the fields of an empty
    // optional.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
  }
}

TEST(QueryEscape, Table) {
  struct Case {
    // Holds its own length, so the row that begins with a NUL byte is not cut to nothing.
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {"O2 Czechia", "O2+Czechia"},
      {"\xc4\x8d", "%C4%8D"},  // "č": every byte escaped, whatever the locale calls a letter
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  // A space is written as a plus sign, so a real plus must become %2B or it would be read back as
  // a space.
  for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace torvak::http
