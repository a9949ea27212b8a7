// The public-server paths: the test image's Range header and /download?size=.
#include "ookla_paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "reply_headers.h"

namespace torvak::server {
namespace {

using test::headerValue;

// Calls ooklaReply directly with hand-built GET requests and compares the reply with tables of
// expected values. The range tests check status, Content-Range and body length for one fixed image
// path, and the size test does the same for the length asked of /download. Both tables sit on the
// edges: the last valid byte and the one after it, the largest accepted size and one more, and
// numbers too long for 64 bits.
constexpr std::uint64_t kImage = 30u << 20;  // 31457280
const std::string kWhole = "/31457280";

Request get(std::string target, Headers headers = {}) {
  Request request;
  request.method = "GET";
  request.target = std::move(target);
  request.headers = std::move(headers);
  return request;
}

// The rows fall into three groups: 206 for a range that touches the image, 416 for a well-formed
// one that misses it, and 200 with the whole image for the rest. A suffix counts from the end:
// bytes=-500 starts at 31457280 - 500 = 31456780.
TEST(ServerOoklaPaths, ImageRange) {
  const struct {
    std::string range;
    int status;
    std::string contentRange;  // empty: none
    // Length of the body whatever the status, so the 22 in the 416 rows measures the refusal's own
    // body.
    std::uint64_t bytes;
  } cases[] = {
      {"bytes=0-1023", 206, "bytes 0-1023" + kWhole, 1024},
      {"bytes=0-0", 206, "bytes 0-0" + kWhole, 1},
      {"bytes=100-", 206, "bytes 100-31457279" + kWhole, kImage - 100},
      {"bytes=31457279-", 206, "bytes 31457279-31457279" + kWhole, 1},
      {"bytes=5-5", 206, "bytes 5-5" + kWhole, 1},
      {"bytes=0-31457280", 206, "bytes 0-31457279" + kWhole, kImage},  // a last byte past the end is cut
      {"bytes=-500", 206, "bytes 31456780-31457279" + kWhole, 500},
      {"bytes=-31457281", 206, "bytes 0-31457279" + kWhole, kImage},
      {"bytes=0000-0001", 206, "bytes 0-1" + kWhole, 2},
      // Nothing of the image lies there.
      {"bytes=31457280-", 416, "bytes */31457280", 22},
      {"bytes=31457280-31457290", 416, "bytes */31457280", 22},
      {"bytes=18446744073709551615-", 416, "bytes */31457280", 22},
      {"bytes=-0", 416, "bytes */31457280", 22},
      // Anything else is ignored and the whole image is sent, as HTTP allows; an overflowing number
      // never becomes a range.
      {"", 200, "", kImage},
      {"bytes=", 200, "", kImage},
      {"bytes=-", 200, "", kImage},
      {"bytes=--1", 200, "", kImage},
      {"bytes=0--1", 200, "", kImage},
      {"bytes=5-1", 200, "", kImage},
      {"bytes=0-1,5-9", 200, "", kImage},
      {"bytes=0-1-2", 200, "", kImage},
      {"bytes=a-b", 200, "", kImage},
      {"bytes= 0-1", 200, "", kImage},
      {"bytes=+0-1", 200, "", kImage},
      {"items=0-1", 200, "", kImage},
      {"bytes 0-1", 200, "", kImage},
      {"bytes=99999999999999999999-", 200, "", kImage},
      {"bytes=0-99999999999999999999", 200, "", kImage},
      {"bytes=-99999999999999999999", 200, "", kImage},
      {"bytes=" + std::string(100000, '1') + "-", 200, "", kImage},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one row holds a number of 100000 digits.
    SCOPED_TRACE(c.range.substr(0, 40));
    const auto reply = ooklaReply(get("/speedtest/random4000x4000.jpg?r=0.1", {{"Range", c.range}}));
    // Fatal, since the lines below dereference the reply.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(headerValue(*reply, "Content-Range"), c.contentRange);
    EXPECT_EQ(reply->bodySize(), c.bytes);
    if (c.status != 416) {
      EXPECT_EQ(headerValue(*reply, "Content-Type"), "image/jpeg");
    }
  }
}

TEST(ServerOoklaPaths, RangeHeaderNameIsCaseInsensitive) {
  for (const char* name : {"range", "RANGE", "rAnGe"}) {
    const auto reply = ooklaReply(get("/speedtest/random4000x4000.jpg", {{name, "bytes=0-1023"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206) << name;
  }
}

TEST(ServerOoklaPaths, DownloadSize) {
  // The shift is done in 32-bit unsigned before widening: 1u << 30 = 1073741824 fits, but 4u << 30
  // would wrap to 0.
  constexpr std::uint64_t kCap = 1u << 30;
  // Of two sizes the first counts, and %31%30 is decoded to 10 before it is read. A number too
  // long for 64 bits is capped here, whereas in a Range header it voids the range.
  const struct {
    std::string query;
    int status;
    std::uint64_t bytes;
  } cases[] = {
      {"size=25000000&r=0.3", 200, 25000000},
      {"r=1&size=1&size=2", 200, 1},
      {"size=%31%30", 200, 10},
      {"size=0", 200, 0},
      {"size=1073741824", 200, kCap},
      {"size=1073741825", 200, kCap},
      {"size=18446744073709551615", 200, kCap},
      {"size=99999999999999999999999", 200, kCap},
      {"", 400, 0},
      {"size", 400, 0},
      {"size=", 400, 0},
      {"Size=5", 400, 0},
      {"size=-1", 400, 0},
      {"size=+1", 400, 0},
      {"size=1.5", 400, 0},
      {"size=1e6", 400, 0},
      {"size=25%", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = ooklaReply(get("/download?" + c.query));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // The zeros in the 400 rows are placeholders: a refusal's body length is not compared.
    if (c.status == 200) {
      EXPECT_EQ(reply->bodySize(), c.bytes);
    }
  }
}

}  // namespace
}  // namespace torvak::server
