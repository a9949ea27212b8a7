// Byte ranges of release files: one range is served as a part, anything else as the whole file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "downloads.h"

namespace torvak::server {
namespace {

using Kind = ByteRange::Kind;

// Each row is judged first by its kind; the offset and length count only for a part. A last
// position too big for 64 bits still gives a part cut to the file's end, while a first position
// that big is past the end.
TEST(ServerRange, HeaderReadAgainstTheFileSize) {
  const struct {
    std::string header;
    std::uint64_t size;
    Kind kind;
    // "first" counts from zero and both ends of a range are included, so "bytes=0-99" is 100
    // bytes. A suffix counts back from the end: "bytes=-100" of 1000 starts at 1000 - 100 = 900.
    std::uint64_t first, length;
  } cases[] = {
      {"bytes=0-99", 1000, Kind::Part, 0, 100},
      {"bytes=500-", 1000, Kind::Part, 500, 500},
      {"Bytes=10-10 ", 1000, Kind::Part, 10, 1},
      {"bytes = 10-10", 1000, Kind::Whole, 0, 0},     // no space around "="
      {"bytes=990-5000", 1000, Kind::Part, 990, 10},  // the end is cut to the file's
      {"bytes=-100", 1000, Kind::Part, 900, 100},
      {"bytes=-5000", 1000, Kind::Part, 0, 1000},
      {"bytes=999-", 1000, Kind::Part, 999, 1},
      {"bytes=0-18446744073709551616", 1000, Kind::Part, 0, 1000},
      // Past the end: 416.
      {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
      // Several ranges or anything malformed: the whole file.
      {"bytes=0-1,5-6", 1000, Kind::Whole, 0, 0},
      {"bytes=5-1", 1000, Kind::Whole, 0, 0},
      {"bytes=-", 1000, Kind::Whole, 0, 0},
      {"bytes=a-5", 1000, Kind::Whole, 0, 0},
      {"bytes=+1-5", 1000, Kind::Whole, 0, 0},
      {"bytes=1", 1000, Kind::Whole, 0, 0},
      {"items=0-5", 1000, Kind::Whole, 0, 0},
      {"bytes=", 1000, Kind::Whole, 0, 0},
      {"", 1000, Kind::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    const ByteRange range = parseRange(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    // The zeros in the other rows are fillers, so they are not compared.
    if (c.kind != Kind::Part) continue;
    EXPECT_EQ(range.first, c.first) << c.header;
    EXPECT_EQ(range.length, c.length) << c.header;
  }
}

// Names are compared as written. A missing header reads as empty, which is how the rows answered
// with 200 check that no Content-Range is sent.
std::string header(const Reply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return "";
}

TEST(ServerRange, DownloadAnswersAPartOnlyForOneRangeOfAGet) {
  namespace fs = std::filesystem;
  // mkdtemp writes the real name over the X's, so it needs a buffer it can change, and the string
  // holds the folder's path afterwards.
  std::string pattern = (fs::temp_directory_path() / "torvak-range-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // The temporary stream is closed at the end of this statement, so the 1000 bytes are on disk
  // before the first request.
  std::ofstream(folder / "app.deb") << std::string(1000, 'x');
  setDownloadFolder(folder.string());

  const struct {
    std::string method;
    Headers headers;
    int status;
    std::string contentRange;
    // "offset" is where the body starts in the file and "size" how much is sent: "bytes=-1" gives
    // offset 999 and size 1.
    std::uint64_t offset, size;
  } cases[] = {
      {"GET", {{"Range", "bytes=100-199"}}, 206, "bytes 100-199/1000", 100, 100},
      {"GET", {{"range", "bytes=-1"}}, 206, "bytes 999-999/1000", 999, 1},
      {"GET", {}, 200, "", 0, 1000},
      {"GET", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", 0, 0},
      {"HEAD", {{"Range", "bytes=100-199"}}, 200, "", 0, 1000},
      {"GET", {{"Range", "bytes=0-1"}, {"Range", "bytes=5-6"}}, 200, "", 0, 1000},
      {"GET", {{"Range", "bytes=100-199"}, {"If-Range", "\"v1\""}}, 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.target = "/download/app.deb";
    request.headers = c.headers;
    const Reply reply = serveDownload(request);
    const std::string what = c.method + (c.headers.empty() ? "" : " " + c.headers.front().second);
    EXPECT_EQ(reply.status, c.status) << what;
    EXPECT_EQ(header(reply, "Content-Range"), c.contentRange) << what;
    EXPECT_EQ(header(reply, "Accept-Ranges"), "bytes") << what;
    // A 416 is checked by its status and headers alone; its offset and size are fillers.
    if (c.status == 416) continue;
    // Stops here when there is no file, because the next line reads through it.
    ASSERT_TRUE(reply.file) << what;
    EXPECT_EQ(reply.file->offset(), c.offset) << what;
    EXPECT_EQ(reply.bodySize(), c.size) << what;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace torvak::server
