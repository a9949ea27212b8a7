// The history page, the download page and the result image, built from a store in a temporary folder.
#include "pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "downloads.h"
#include "reply_headers.h"
#include "result_image.h"

namespace torvak::server {
namespace {

using test::headerValue;

// cairo and fontconfig keep their font caches for the life of the process: they are given back at the
// end, so that a leak check sees only what is ours.
class DrawingCaches : public ::testing::Environment {
 public:
  void TearDown() override { releaseDrawingCaches(); }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment, so it must not be deleted here.
const auto* const kDrawingCaches = ::testing::AddGlobalTestEnvironment(new DrawingCaches);

// The last row passes a length because a string built from a plain literal would end at the zero
// byte, and the test would never see what follows it. An ampersand is escaped even where it
// already begins an entity.
TEST(ServerPages, EscapeHtml) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Stahování 93,12", "Stahování 93,12"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},  // escaping twice shows the original text, never markup
      {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"'single'", "&#39;single&#39;"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
  }
}

// Values that are not finite become a dash, and thousands are not grouped. Across the spring
// switch 01:59 is followed by 03:00; across the autumn one 02:59 is followed by 02:00, so that
// hour occurs twice.
TEST(ServerPages, CzechNumbersAndTimes) {
  const struct {
    double value;
    int decimals;
    std::string text;
  } numbers[] = {
      {93.12, 2, "93,12"},
      {0, 1, "0,0"},
      {1234.5, 1, "1234,5"},
      {10000000, 2, "10000000,00"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "–"},
      {INFINITY, 1, "–"},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(czechNumber(c.value, c.decimals), c.text) << c.value;
  }
  // Winter time is UTC+1, summer time UTC+2, switching at 01:00 UTC on the last Sundays of March and
  // October.
  const struct {
    std::int64_t unixSeconds;
    std::string text;
  } times[] = {
      {1711846740, "31. 3. 2024 01:59"},  {1711846800, "31. 3. 2024 03:00"},
      {1729990740, "27. 10. 2024 02:59"}, {1729990800, "27. 10. 2024 02:00"},
      {1704065400, "1. 1. 2024 00:30"},   {1719835500, "1. 7. 2024 14:05"},
  };
  for (const auto& c : times) {
    // The extra 999 milliseconds must be cut off, not rounded up into another second.
    EXPECT_EQ(czechDateTime(c.unixSeconds * 1000 + 999), c.text) << c.unixSeconds;
  }
}

// Width and height from the PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& png) {
  // PNG stores numbers with the highest byte first. The cast keeps bytes from 0x80 up from being
  // sign-extended over the bits already gathered.
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  // The signature takes 8 bytes and the chunk's length and type 4 each, so the width starts at 16
  // and the height at 20. The caller must make sure that at least 24 bytes are there.
  return {word(16), word(20)};
}

// Feeds the renderer values that are awkward to draw: an upload that is not a number, a target far
// wider than the picture and a control byte in the provider. A complete PNG of the fixed size must
// still come out.
TEST(ServerPages, ResultImageIsAPngOfItsSize) {
  StoredResult result;
  result.id = "abcdefghijkl";
  result.createdMs = 1719835500000;
  result.dl = 93.12;
  result.ul = std::numeric_limits<double>::quiet_NaN();
  result.target = "Praha – " + std::string(400, 'x');  // cut to fit
  result.isp = "Poskytovatel s.r.o. \x01";
  const std::string png = renderResultImage(result);
  // Fatal, because pngSize reads up to byte 23 without checking.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(pngSize(png), std::make_pair(std::uint32_t{kImageWidth}, std::uint32_t{kImageHeight}));
}

class ServerPagesWithStore : public ::testing::Test {
 protected:
  // Waits until the store has reported the ID, so results submitted one after another are stored
  // in that order. A result without an ID comes back as an empty string.
  std::string submit(TelemetryRecord record) {
    std::promise<std::optional<std::string>> stored;
    // The fatal ASSERT macros work only in functions that return void, hence EXPECT.
    EXPECT_TRUE(state_.results.submit(std::move(record),
                                      [&](std::optional<std::string> id) { stored.set_value(id); }));
    return stored.get_future().get().value_or("");
  }

  // Goes through the full dispatcher rather than pageReply. The page pool of state_ is not started
  // here and the reply is read at once, so this suits only answers that are not deferred.
  Reply get(const std::string& target) {
    Request request;
    request.method = "GET";
    request.target = target;
    return handleRequest(request, state_);
  }

  ServerState state_{StoreSettings{}, false};
};

TEST_F(ServerPagesWithStore, HistoryIsEscapedNewestFirstAndShowsNoAddress) {
  TelemetryRecord record;
  record.dl = 93.12;
  record.ul = 41;
  record.ping = 12.5;
  record.jitter = 0.8;
  record.remoteIp = "203.0.113.77";
  // The provider's text begins with an address, which must vanish from the page while the name
  // after it stays, escaped.
  record.ispinfo = R"({"processedString":"198.51.100.9 - Síť <b>","rawIspInfo":{"ip":"198.51.100.9"}})";
  record.extra = R"({"bloatGrade":"D","loadedDlMs":"226.14","loadedUlMs":"8.50","localIp":"10.1.2.3",)"
                 R"("publicIp":"198.51.100.9","target":"Brno & <i>okolí</i>"})";
  // submit takes a copy, so the same record can be changed and stored again. The second result
  // keeps the addresses in remoteIp and ispinfo but loses its latency figures.
  const std::string first = submit(record);
  record.dl = 500;
  record.extra = "{}";
  const std::string second = submit(record);

  const Reply page = get("/stats");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(headerValue(page, "Content-Type"), "text/html; charset=utf-8");
  const std::string& html = page.body;
  EXPECT_NE(html.find("<html lang=\"cs\">"), std::string::npos);
  EXPECT_NE(html.find("Brno &amp; &lt;i&gt;okolí&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(html.find("Síť &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<i>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  for (const char* address : {"203.0.113.77", "198.51.100.9", "10.1.2.3"}) {
    EXPECT_EQ(html.find(address), std::string::npos) << address;
  }
  EXPECT_NE(html.find("93,12"), std::string::npos);
  EXPECT_NE(html.find(">↓ 226,1 · ↑ 8,5 · D<"), std::string::npos) << "latency under load";
  EXPECT_NE(html.find(">–<"), std::string::npos) << "a result without it";
  // A smaller position means higher on the page, so the newer result comes first.
  EXPECT_LT(html.find("/results/?id=" + second), html.find("/results/?id=" + first));

  // Sent without Accept, so the share link answers with the picture.
  const Reply image = get("/results/?id=" + first);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(headerValue(image, "Content-Type"), "image/png");
  EXPECT_EQ(headerValue(image, "Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(image.body.substr(0, 4), "\x89PNG");
  // One of these is a stored ID with a letter added: a match on the beginning alone must not
  // count.
  for (const std::string& target :
       std::vector<std::string>{"/results/?id=zzzzzzzzzzzz", "/results/?id=ABCDEFGHIJKL", "/results/",
                                "/results/?id=" + first + "x", "/results/?id=../../etc"}) {
    EXPECT_EQ(get(target).status, 404) << target;
  }
}

// The 120 results have downloads 0 to 119 and are listed newest first. Page 1 holds 119 to 70,
// page 2 holds 69 to 20 and page 3 the remaining 20 rows from 19 down. A page number below 1 or
// not numeric gives the first page, and one too large, even beyond 64 bits, gives the last.
TEST_F(ServerPagesWithStore, HistoryPagesHoldFiftyRowsEach) {
  TelemetryRecord record;
  for (int i = 0; i < 120; ++i) {
    record.dl = i;
    submit(record);
  }
  const auto rowsOf = [&](const std::string& target) {
    const std::string html = get(target).body;
    std::size_t rows = 0;
    // Counts only rows that open with a data cell, so a heading row made of th cells is left out.
    for (auto at = html.find("<tr><td"); at != std::string::npos; at = html.find("<tr><td", at + 1)) ++rows;
    return std::make_pair(rows, html);
  };
  const struct {
    std::string target;
    std::size_t rows;
    std::string newest;  // the first row's download figure
    bool newer, older;   // links to the neighbouring pages
  } cases[] = {
      {"/stats", 50, "119,00", false, true},
      {"/stats?page=2", 50, "69,00", true, true},
      {"/stats?page=3", 20, "19,00", true, false},
      {"/stats?page=4", 20, "19,00", true, false},  // past the end: the last page
      {"/stats?page=0", 50, "119,00", false, true},
      {"/stats?page=abc", 50, "119,00", false, true},
      {"/stats?page=99999999999999999999999", 20, "19,00", true, false},
  };
  for (const auto& c : cases) {
    const auto [rows, html] = rowsOf(c.target);
    EXPECT_EQ(rows, c.rows) << c.target;
    // Finds the first numeric cell and steps past the end of its opening tag, to where the figure
    // begins.
    const auto first = html.find('>', html.find("<td class=\"n\"")) + 1;
    EXPECT_EQ(html.substr(first, c.newest.size()), c.newest) << c.target;
    EXPECT_EQ(html.find("rel=\"prev\"") != std::string::npos, c.newer) << c.target;
    EXPECT_EQ(html.find("rel=\"next\"") != std::string::npos, c.older) << c.target;
  }
}

TEST_F(ServerPagesWithStore, DownloadPageListsTheReleaseOrSaysThereIsNone) {
  // Must come before setDownloadFolder, since it expects that no release is known yet.
  const Reply none = get("/aplikace.html");
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("Žádné vydání aplikace zatím není k dispozici."), std::string::npos);

  const auto dir = std::filesystem::temp_directory_path() / ("torvak-pages-" + newResultId());
  std::filesystem::create_directories(dir);
  // The stream closes with the statement, so the manifest is complete before the page is asked
  // for. The file name has spaces, to check the encoding in the link, and one note contains
  // markup.
  std::ofstream(dir / "versions.json") << R"({"updated":"2024-05-01","windows":{"version":"1.4.0",
      "file":"torvak setup 1.4.0.exe","size":10,"notes":["Rychlejší start","<b>oprava</b>"]},
      "linux":{"version":"1.3.9"}})";
  setDownloadFolder(dir.string());
  const Reply page = get("/aplikace.html");
  std::filesystem::remove_all(dir);  // the folder is gone: nothing more is served from it
  EXPECT_NE(page.body.find("<html lang=\"cs\">"), std::string::npos);
  EXPECT_NE(page.body.find("Verze 1.4.0"), std::string::npos);
  EXPECT_NE(page.body.find("<li>Rychlejší start</li>"), std::string::npos);
  EXPECT_NE(page.body.find("<li>&lt;b&gt;oprava&lt;/b&gt;</li>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/download/torvak%20setup%201.4.0.exe\""), std::string::npos);
  EXPECT_EQ(page.body.find("1.3.9"), std::string::npos);  // an entry without a file is not offered
}

}  // namespace
}  // namespace torvak::server
