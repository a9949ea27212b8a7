// The share link's two answers (picture or page, by Accept), the lookup by test ID, the pages' links to
// each other and the download page's file details, over pageReply with a store in memory.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/texts.h"
#include "downloads.h"
#include "pages.h"
#include "reply_headers.h"

namespace torvak::server {
namespace {

using test::headerValue;

// Asks pageReply for the share link, the history, the start page and the download page, and
// searches the returned HTML for fragments. The fixture first stores one result whose texts
// contain markup and keeps its ID, which the requests then use. Most checks therefore come in
// pairs: the escaped text must be present and the raw tag absent. The download test also writes a
// temporary folder with a manifest and files, and points the server at it before asking for the
// page.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own store holding
// exactly one result.
class ServerPagesShare : public ::testing::Test {
 protected:
  void SetUp() override {
    TelemetryRecord record;
    record.dl = 93.46;
    record.ul = 41.2;
    record.ping = 12.5;
    record.jitter = 0.8;
    record.ispinfo = R"({"processedString":"x","rawIspInfo":{}})";
    // The provider and the target carry markup. The target begins with a quote and a closing
    // bracket, so unescaped it would break out of an attribute as well as out of text.
    record.extra = R"({"bloatGrade":"B","isp":"<script>alert(1)</script>","loadedDlMs":"226.14",)"
                   R"("loadedUlMs":"8.50","target":"\"><img src=x onerror=alert(1)>"})";
    std::promise<std::optional<std::string>> stored;
    ASSERT_TRUE(state_.results.submit(std::move(record),
                                      [&](std::optional<std::string> id) { stored.set_value(id); }));
    // submit hands the ID to a callback, so get() blocks until it has run and the result can be
    // looked up. A missing ID becomes an empty string, which stops the test on the next line.
    id_ = stored.get_future().get().value_or("");
    ASSERT_FALSE(id_.empty());
  }

  Reply get(const std::string& target, const Headers& headers = {}, const char* method = "GET") {
    Request request;
    request.method = method;
    request.target = target;
    request.headers = headers;
    auto reply = pageReply(request, state_);
    // Status 0 is no HTTP status: it marks a request that pageReply left unanswered.
    return reply ? std::move(*reply) : textReply(0, "no page\n");
  }

  ServerState state_{StoreSettings{}, false};
  std::string id_;
};

// Each switch is tested with its last second before and its first second after: 1711846799 is
// still winter time, 1711846800 already summer time.
TEST(ServerPagesZone, NamesTheZoneOfTheShownTime) {
  // Around the switches at 01:00 UTC on the last Sundays of March and October 2024.
  const struct {
    std::int64_t unixSeconds;
    const char* zone;
  } cases[] = {{1711846799, "SEČ"}, {1711846800, "SELČ"}, {1729990799, "SELČ"}, {1729990800, "SEČ"}};
  // The table is in seconds and czechZone takes milliseconds.
  for (const auto& c : cases) EXPECT_EQ(czechZone(c.unixSeconds * 1000), c.zone) << c.unixSeconds;
}

constexpr const char* kChromeNavigation =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";
constexpr const char* kChromeImage = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";

TEST_F(ServerPagesShare, PictureOrPageByAccept) {
  const struct {
    std::vector<std::string> accept;  // one Accept line each; none: no Accept at all
    std::string query;                // added to the share link
    bool page;
  } cases[] = {
      {{}, "", false},
      {{"*/*"}, "", false},
      {{kChromeNavigation}, "", true},
      {{"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}, "", true},
      {{kChromeImage}, "", false},
      {{"image/avif,image/webp,*/*"}, "", false},  // equal qualities: the picture
      {{"text/html;q=0.5, image/png"}, "", false},
      {{"image/png;q=0.4, TEXT/HTML"}, "", true},
      {{"text/*"}, "", true},
      {{"text/html;q=0"}, "", false},
      {{"text/html;q=2"}, "", false},  // a malformed quality drops the range
      {{"text/html;q=0.x, */*;q=0.1"}, "", false},
      {{"text/html;level=1;q=0.9, image/*;q=0.8"}, "", true},
      {{"image/webp", "text/html"}, "", true},        // several lines form one list
      {{kChromeNavigation}, "&t=1718000000", false},  // the application's and the page's own <img>
  };
  for (const auto& c : cases) {
    Headers headers;
    for (const auto& line : c.accept) headers.emplace_back("Accept", line);
    const Reply reply = get("/results/?id=" + id_ + c.query, headers);
    const std::string label = (c.accept.empty() ? "(none)" : c.accept.back()) + c.query;
    EXPECT_EQ(reply.status, 200) << label;
    // Both answers share one address, so without Vary a cache could hand the picture to someone
    // who asked for the page.
    EXPECT_EQ(headerValue(reply, "Vary"), "Accept") << label;
    EXPECT_EQ(headerValue(reply, "Content-Type"), c.page ? "text/html; charset=utf-8" : "image/png") << label;
    EXPECT_EQ(reply.body.substr(0, 4), c.page ? "<!DO" : "\x89PNG") << label;
  }
}

TEST_F(ServerPagesShare, PageShowsTheResultEscapedWithPreviewTags) {
  const Reply reply =
      get("/results/?id=" + id_, {{"Accept", kChromeNavigation}, {"Host", "speed.example.cz"}});
  const std::string& html = reply.body;
  for (const std::string& part : std::vector<std::string>{
           "93,46", "41,20", "12,5", "0,8", "↓ 226,1 · ↑ 8,5", "stupeň B", "<code>" + id_ + "</code>",
           "href=\"/stats\"", "src=\"/results/?id=" + id_ + "&amp;t=0\"",
           "<meta property=\"og:title\" content=\"Výsledek měření: Stahování 93,46 Mbit/s",
           "<meta property=\"og:description\" content=\"",
           "<meta property=\"og:image\" content=\"https://speed.example.cz/results/?id=" + id_ + "&amp;t=0\"",
           "<meta property=\"og:url\" content=\"https://speed.example.cz/results/?id=" + id_ + "\"",
           "&lt;script&gt;alert(1)&lt;/script&gt;", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"}) {
    EXPECT_TRUE(contains(html, part)) << part;
  }
  // The result is stamped when the test runs, so either zone may be right.
  EXPECT_TRUE(contains(html, " SEČ ·") || contains(html, " SELČ ·")) << "the time zone is stated";
  // Searching for the bare opening tag also means that the page may contain no script element of
  // its own.
  EXPECT_FALSE(contains(html, "<script"));
  EXPECT_FALSE(contains(html, "<img src=x"));

  // A Host that is no plain name gives no absolute addresses rather than markup.
  for (const char* host : {"evil\"><script>x</script>", "a b", ""}) {
    const std::string page = get("/results/?id=" + id_, {{"Accept", "text/html"}, {"Host", host}}).body;
    // The image address needs a host and must be left out, while the title needs none and stays.
    EXPECT_FALSE(contains(page, "og:image\"")) << host;
    EXPECT_FALSE(contains(page, "<script")) << host;
    EXPECT_TRUE(contains(page, "og:title")) << host;
  }
}

TEST_F(ServerPagesShare, UnknownIdIsACzechPageForBrowsersAndPlainForImages) {
  // An unknown ID, one in capitals, no query at all and encoded markup must all end the same way.
  for (const std::string query : {"?id=zzzzzzzzzzzz", "?id=ABCDEFGHIJKL", "", "?id=%3Cscript%3E"}) {
    const Reply page = get("/results/" + query, {{"Accept", kChromeNavigation}});
    EXPECT_EQ(page.status, 404) << query;
    EXPECT_EQ(headerValue(page, "Content-Type"), "text/html; charset=utf-8") << query;
    EXPECT_TRUE(contains(page.body, texts::kNoSuchResult)) << query;
    EXPECT_FALSE(contains(page.body, "<script")) << query;
    const Reply image = get("/results/" + query, {{"Accept", kChromeImage}});
    EXPECT_EQ(image.status, 404) << query;
    EXPECT_EQ(image.body, "no such result\n") << query;
    // The refusal also depends on Accept, so it needs Vary as much as the result does.
    EXPECT_EQ(headerValue(image, "Vary"), "Accept") << query;
  }
}

TEST_F(ServerPagesShare, LookupByTestId) {
  const std::string upper = [&] {
    std::string text = id_;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // A plus sign decodes to a space, so the second row checks that spaces are trimmed and capitals
  // lowered before the lookup. A found ID redirects to its share link; an empty one is no search
  // and shows the ordinary page.
  const struct {
    std::string query;
    int status;
    std::string shown;  // in the page: the ID asked for, escaped
  } cases[] = {
      {"id=" + id_, 303, ""},
      {"id=+" + upper + "+", 303, ""},
      {"id=https%3A%2F%2Fspeed.example.cz%2Fresults%2F%3Fid%3D" + id_, 303, ""},  // a pasted share link
      {"id=zzzzzzzzzzzz", 404, "<code>zzzzzzzzzzzz</code>"},
      {"id=%3Cb%3Ex", 404, "<code>&lt;b&gt;x</code>"},
      {"id=" + std::string(300, 'a'), 404, ""},
      {"id=", 200, ""},
  };
  for (const auto& c : cases) {
    const Reply reply = get("/stats?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    if (c.status == 303) {
      EXPECT_EQ(headerValue(reply, "Location"), "/results/?id=" + id_) << c.query;
      continue;
    }
    // Compares two conditions: the notice must appear for 404 and must be missing for the empty
    // search.
    EXPECT_EQ(contains(reply.body, texts::kNoSuchResult), c.status == 404) << c.query;
    EXPECT_TRUE(contains(reply.body, "<form class=\"find\" action=\"/stats\"")) << c.query;
    EXPECT_TRUE(contains(reply.body, "<code>" + id_ + "</code>")) << c.query << ": the history still shows";
    if (!c.shown.empty()) {
      EXPECT_TRUE(contains(reply.body, c.shown)) << c.query;
    }
    EXPECT_FALSE(contains(reply.body, "<b>")) << c.query;
  }
}

TEST_F(ServerPagesShare, PagesLinkToEachOther) {
  for (const std::string& target :
       std::vector<std::string>{"/", "/stats", "/aplikace.html", "/results/?id=" + id_}) {
    // Without this Accept the share link would answer with the picture, which has no links.
    const Reply reply = get(target, {{"Accept", "text/html"}});
    EXPECT_EQ(reply.status, 200) << target;
    for (const char* href : {"href=\"/\"", "href=\"/stats\"", "href=\"/aplikace.html\""}) {
      EXPECT_TRUE(contains(reply.body, href)) << target << " " << href;
    }
  }
  EXPECT_EQ(get("/", {}, "POST").status, 405);
  EXPECT_EQ(get("/index.php").status, 0);  // not a page: the next handler's
}

// Computes the expected digest independently of the server, as lower-case hex with the high half
// of each byte first: 0x4f becomes "4f".
std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  for (const unsigned char byte : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

TEST_F(ServerPagesShare, DownloadPageShowsSizeDigestDateAndHowToInstall) {
  // The random ID keeps runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("torvak-share-" + newResultId());
  std::filesystem::create_directories(dir);
  const std::string content(1234567, 'x');
  // The unnamed stream is closed at the end of the statement, so the content is on disk before the
  // modification time is set below; a later write would replace that time.
  std::ofstream(dir / "setup.exe", std::ios::binary) << content;
  std::ofstream(dir / "torvak.deb", std::ios::binary) << "deb";
  // 2024-07-01 12:00 UTC: 14:00 in Prague, the same day.
  std::filesystem::last_write_time(
      dir / "setup.exe",
      std::filesystem::file_time_type::clock::now() -
          (std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(1719835200)));
  const std::string listed(64, 'a');  // the manifest's digest stands when its size is the file's
  // The three entries take different paths. The Windows size matches the file, so its digest is
  // used, in lower case. Linux claims 9 bytes but the file has 3, so the digest must be computed
  // from the file. Android names a path outside the folder.
  std::ofstream(dir / "versions.json")
      << R"({"updated":"2024-07-02T08:00:00Z","windows":{"version":"1.4.3","file":"setup.exe","size":1234567,)"
      << R"("sha256":")" << std::string(64, 'A')
      << R"("},"linux":{"version":"1.4.3","file":"torvak.deb","size":9,)"
      << R"("sha256":")" << listed << R"("},"android":{"version":"1","file":"../versions.json"}})";
  setDownloadFolder(dir.string());
  // The page must be built before the folder is removed, because sizes, dates and digests come
  // from the files.
  const std::string html = get("/aplikace.html").body;
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(contains(html, texts::kHowToInstall));
  EXPECT_TRUE(contains(html, "vydáno 1. 7. 2024"));
  EXPECT_TRUE(contains(html, "1,2\u00a0MB (1\u00a0234\u00a0567\u00a0B)"));
  EXPECT_TRUE(contains(html, "<code>" + listed + "</code>"));  // windows: the manifest's, in lower case
  EXPECT_TRUE(contains(html, "<code>" + sha256Hex("deb") + "</code>"));  // linux: sizes differ, hashed
  EXPECT_TRUE(contains(html, "Velikost: 3 B"));
  EXPECT_TRUE(contains(html, "Aktualizováno: 2. 7. 2024"));
  // The search starts at Android because the entries before it do show digests.
  EXPECT_EQ(html.find("SHA-256: <code>", html.find("Android")), std::string::npos)
      << "a file outside the folder is not described";
}

}  // namespace
}  // namespace torvak::server
