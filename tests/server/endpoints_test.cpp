// The request target's parts, the garbage size and the caller's address description.
#include "endpoints.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace torvak::server {
namespace {

// Both parts are cut from the raw target without decoding. Were it decoded first, the %3F in the
// path would turn into a separator and move the split.
TEST(ServerHandlers, TargetSplitsIntoPathAndQuery) {
  const struct {
    std::string target, path, query;
  } cases[] = {
      {"/backend/empty.php", "/backend/empty.php", ""},
      {"/backend/empty.php?", "/backend/empty.php", ""},
      {"/backend/garbage.php?ckSize=4&r=0.1", "/backend/garbage.php", "ckSize=4&r=0.1"},
      {"/a?b=1?c=2", "/a", "b=1?c=2"},  // only the first '?' separates
      {"/a%3Fb=1", "/a%3Fb=1", ""},     // an encoded '?' is part of the path
      {"?ckSize=1", "", "ckSize=1"},
      {"", "", ""},
      {"/" + std::string(100000, 'p') + "?q", "/" + std::string(100000, 'p'), "q"},
  };
  for (const auto& c : cases) {
    Request request;
    request.target = c.target;
    EXPECT_EQ(request.path(), c.path) << c.target.substr(0, 40);
    EXPECT_EQ(request.query(), c.query) << c.target.substr(0, 40);
  }
}

// The count is taken from the first ckSize after decoding, in units of 1 MiB. It is capped at
// 1024, so 1025 gives 1024 MiB, and anything that is not a plain number gives 4 MiB. A leading
// plus decodes to a space and is therefore malformed, and a minus sign is malformed however many
// digits follow it.
TEST(ServerHandlers, GarbageChunksFromCkSize) {
  constexpr std::uint64_t kMiB = 1u << 20;
  ServerState state(StoreSettings{}, false);
  const struct {
    std::string query;
    std::uint64_t bytes;
  } cases[] = {
      {"ckSize=2", 2 * kMiB},
      {"ckSize=%32", 2 * kMiB},
      {"ckSize=1&ckSize=8", 1 * kMiB},
      {"ckSize=1025", 1024 * kMiB},
      // Numbers too large for 64 bits are large sizes, capped like the rest.
      {"ckSize=18446744073709551616", 1024 * kMiB},
      {"ckSize=" + std::string(5000, '9'), 1024 * kMiB},
      // Malformed sizes take the default.
      {"ckSize=", 4 * kMiB},
      {"ckSize", 4 * kMiB},
      {"ckSize=+2", 4 * kMiB},
      {"ckSize=2%", 4 * kMiB},
      {"ckSize=0x10", 4 * kMiB},
      {"ckSize=-18446744073709551616", 4 * kMiB},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = "GET";
    request.target = "/backend/garbage.php?" + c.query;
    const Reply reply = handleRequest(request, state);
    EXPECT_EQ(reply.status, 200) << c.query.substr(0, 40);
    // The size is asked of the reply itself, so the 1024 MiB cases need no transfer.
    EXPECT_EQ(reply.bodySize(), c.bytes) << c.query.substr(0, 40);
  }
}

// Behind a trusted proxy the client is the entry that proxy appended; anyone else's header is ignored.
TEST(ServerHandlers, ClientAddress) {
  const std::vector<std::string> proxies = {"127.0.0.1", "::1"};
  const struct {
    std::string peer;
    Headers headers;
    std::string want;
  } cases[] = {
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"::1", {{"x-forwarded-for", "203.0.113.1, 2001:db8::5"}}, "2001:db8::5"},
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", " 198.51.100.8 "}}, "198.51.100.8"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "unknown"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.7, "}}, "127.0.0.1"},
      {"192.0.2.9", {{"X-Forwarded-For", "198.51.100.7"}}, "192.0.2.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientAddress(c.peer, c.headers, proxies), c.want) << c.peer;
}

TEST(ServerHandlers, DescribeAddress) {
  const struct {
    std::string ip, description;
  } cases[] = {
      {"127.0.0.1", "localhost access"},
      {"127.255.255.254", "localhost access"},
      {"::1", "localhost access"},
      {"0:0:0:0:0:0:0:1", "localhost access"},
      {"10.0.0.1", "private IPv4 access"},
      {"10.255.255.255", "private IPv4 access"},
      {"172.16.0.1", "private IPv4 access"},
      {"172.31.255.255", "private IPv4 access"},
      {"192.168.14.20", "private IPv4 access"},
      {"172.15.255.255", "unknown ISP"},
      {"172.32.0.1", "unknown ISP"},
      {"192.169.0.1", "unknown ISP"},
      {"11.0.0.1", "unknown ISP"},
      {"8.8.8.8", "unknown ISP"},
      {"::", "unknown ISP"},
      {"fe80::1", "unknown ISP"},
      {"fd00::1", "unknown ISP"},
      {"", "unknown ISP"},
      {"localhost", "unknown ISP"},
      {"127.0.0.1 ", "unknown ISP"},
      {"127.0.0.1/8", "unknown ISP"},
      {"1" + std::string(10000, '0'), "unknown ISP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeAddress(c.ip), c.description) << c.ip.substr(0, 40);
  }
}

}  // namespace
}  // namespace torvak::server
