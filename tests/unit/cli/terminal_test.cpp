// torvak-cli's renderers with text from outside that is not clean UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/terminal_shell.h"
#include "core/texts.h"
#include "support/czech_locale.h"

namespace torvak::cli {
namespace {

using CzechLocale = torvak::test::CzechLocale;

// What a renderer writes for the events.
std::string rendered(const std::function<std::unique_ptr<Renderer>(std::FILE*)>& make,
                     const std::vector<std::pair<std::string, Json>>& events) {
  // open_memstream allocates this buffer and lets it grow, but the caller has to free it.
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  // An empty text makes the callers' expectations fail instead of crashing on a null stream.
  if (!out) return "";
  {
    // The renderer lives in its own block so that it is destroyed while the stream is still open,
    // in case it writes something at its end.
    auto r = make(out);
    for (const auto& [name, payload] : events) r->event(name, payload, "");
  }
  // Closing flushes the stream and settles text and size; before that, neither can be relied on.
  std::fclose(out);
  // Built with the size, so a zero byte in the output would not cut the text short.
  std::string s(text, size);
  std::free(text);
  return s;
}

// 0xFF and 0xFE never occur in UTF-8, so each one must become a replacement character of its own.
const std::string kBadId = "ab\xff\xfe";
// ESC is valid UTF-8 but starts a terminal command; 0x9B is the one-byte form of ESC [ and,
// standing alone, invalid UTF-8.
const std::string kEscape = "isp\x1b[2J\x9b";

TEST(Renderers, InvalidUtf8FromTheServerIsWrittenAsReplacement) {
  const std::vector<std::pair<std::string, Json>> events = {
      {"info", Json{{"mode", "Internet"}, {"isp", kEscape}}},
      {"done", Json{{"telemetry", "ok"}, {"testId", kBadId}, {"shareUrl", "https://x/?id=ab%FF%FE"}}},
      {"failed", Json("chyba \xc3")},
  };

  const std::string json = rendered(makeJsonRenderer, events);
  size_t lines = 0;
  // Each line is parsed by itself, without exceptions. A stray line break inside an event would
  // give a broken line here or a wrong count below.
  for (size_t start = 0, end; (end = json.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    auto j = nlohmann::json::parse(json.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json;
  }
  EXPECT_EQ(lines, events.size());
  EXPECT_NE(json.find("ab\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << json;

  const std::string text = rendered([](std::FILE* f) { return makeTextRenderer(f, {}); }, events);
  EXPECT_NE(text.find("ID testu: ab\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << text;
  // No escape sequence from outside reaches the terminal.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Just the ESC byte is replaced: the "[2J" after it stays as harmless visible text.
  EXPECT_NE(text.find("isp\xEF\xBF\xBD[2J\xEF\xBF\xBD"), std::string::npos) << text;
  // 0xC3 opens a two-byte character that never comes, which gives one replacement.
  EXPECT_NE(text.find(std::string(texts::kTestFailed) + ": chyba \xEF\xBF\xBD"), std::string::npos) << text;
}

// A renderer that fails must not take the test's task down, and the outcome still counts.
TEST(TerminalShell, OutcomeRecordedWhenRenderingThrows) {
  struct Throwing final : Renderer {
    void event(const std::string&, const std::optional<Json>&, const std::string&) override {
      throw std::runtime_error("broken");
    }
  };
  TerminalShell shell(std::make_unique<Throwing>());
  // This event throws as well but ends nothing, so the shell must still be able to take the "done"
  // that follows.
  shell.emit("progress", Json::object());
  shell.emit("done", Json::object());
  EXPECT_EQ(shell.waitForEnd(), Outcome::Done);
}

// Figures chosen to show rounding: 3.26 becomes 3,3, 0.04 becomes 0,0 and 93.456 becomes 93,46.
// The telemetry value is not "ok", so the result counts as not saved.
const Json kDone = {{"telemetry", "x"},
                    {"pingMs", 3.26},
                    {"jitterMs", 0.04},
                    {"dlMbps", 15477.516},
                    {"ulMbps", 93.456},
                    {"loadedDl", {{"medianMs", 1262.14}}},
                    {"loadedUl", {{"medianMs", 8.5}}},
                    {"bloatGrade", "C"}};

// The style's fields are, in order, the live line, progress, bytes instead of bits, and a function
// that gives the terminal's width.
std::string textOf(const std::vector<std::pair<std::string, Json>>& events, TextStyle style = {}) {
  return rendered([&](std::FILE* f) { return makeTextRenderer(f, style); }, events);
}

// Rounding comes before grouping: 999.996 turns into 1000,00 and so needs a separator, while
// 999.994 stays 999,99. The minus sign is not counted as a digit, and a value that is not a number
// becomes a dash.
TEST(CzechNumbers, DecimalCommaAndThinSpaceBetweenThousands) {
  const struct {
    double value;
    int decimals;
    std::string text;
  } cases[] = {
      {15477.52, 2, "15\u2009477,52"},
      {0.5, 1, "0,5"},
      {999.994, 2, "999,99"},
      {999.996, 2, "1\u2009000,00"},
      {1234567, 0, "1\u2009234\u2009567"},
      {-1234.5, 1, "-1\u2009234,5"},
      {123456.7, 1, "123\u2009456,7"},
      {std::nan(""), 2, "–"},
  };
  for (const auto& c : cases) EXPECT_EQ(czechNumber(c.value, c.decimals), c.text) << c.value;
}

// The summary in Czech number form, one precision per kind (rates two decimals, latencies one),
// whatever the process's locale.
TEST_F(CzechLocale, TerminalSummaryIsTheSameInAnyLocale) {
  const std::string czech = textOf({{"done", kDone}});
  // The first text was made under the fixture's locale; the second must match it under "C", so the
  // comma can't come from the C library's settings.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(textOf({{"done", kDone}}), czech);
  for (std::string expected :
       {std::string("Ping: ") + "      3,3 ms\n", std::string("Jitter: ") + "    0,0 ms\n",
        std::string(texts::kDownload) + ":  15\u2009477,52 Mb/s\n",
        std::string(texts::kUpload) + ":  93,46 Mb/s\n",
        std::string(texts::kLoadedLatency) + ": ↓ 1\u2009262,1 ms · ↑ 8,5 ms · stupeň C\n"})
    EXPECT_NE(czech.find(expected), std::string::npos) << expected << " is not in:\n" << czech;
  // Bytes are the megabits divided by 8: 15477.516 / 8 = 1934.6895, shown as 1 934,69, and 93.456
  // / 8 = 11.682, shown as 11,68.
  const std::string bytes = textOf({{"done", kDone}}, {false, true, true, {}});
  EXPECT_NE(bytes.find("  1\u2009934,69 MB/s\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("  11,68 MB/s\n"), std::string::npos) << bytes;
}

const std::vector<std::pair<std::string, Json>> kDownloadProgress = {
    {"progress", {{"phase", "download"}, {"mbps", 15477.516}, {"fraction", 0.5}}},
    {"progress", {{"phase", "download"}, {"mbps", 15600.0}, {"fraction", 0.6}}},
};

// The live line's updates, as a terminal receives them.
std::vector<std::string> liveUpdates(const std::string& out) {
  std::vector<std::string> updates;
  // Carriage return, then the terminal command that clears to the end of the line: each redraw
  // starts with it.
  const std::string mark = "\r\033[K";
  // Text before the first mark is skipped. Each update reaches to the next mark or, for the last
  // one, to the end of the output.
  for (size_t at = out.find(mark); at != std::string::npos;) {
    const size_t next = out.find(mark, at + mark.size());
    std::string u =
        out.substr(at + mark.size(), next == std::string::npos ? std::string::npos : next - at - mark.size());
    // The line break that finishes the live line is not part of what was shown.
    if (!u.empty() && u.back() == '\n') u.pop_back();
    updates.push_back(u);
    at = next;
  }
  return updates;
}

size_t characters(const std::string& s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "ábč" is 3 although it
  // takes 5 bytes.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A line as wide as the terminal wraps, and every update would then leave a line behind.
TEST(LiveLine, FitsTheTerminalAsItIsResized) {
  // One column stays free, so the form with the bar, 60 characters long, needs a width of 61.
  // Narrower terminals lose the bar first, then the words give way to an arrow at 32, and from 16
  // down the arrow form is cut with an ellipsis. A width of 0 means unknown and gets the full
  // form. The bar has 24 places: 0.6 * 24 = 14.4, so 14 are filled.
  const struct {
    int width;
    std::string shown;  // the second update
  } cases[] = {
      {120, std::string(texts::kMeasuringDownload) + "  15\u2009600,00 Mb/s  [##############----------]"},
      {61, std::string(texts::kMeasuringDownload) + "  15\u2009600,00 Mb/s  [##############----------]"},
      {60, std::string(texts::kMeasuringDownload) + "  15\u2009600,00 Mb/s"},
      {33, std::string(texts::kMeasuringDownload) + "  15\u2009600,00 Mb/s"},
      {32, "↓ 15\u2009600,00 Mb/s"},
      {17, "↓ 15\u2009600,00 Mb/s"},
      {16, "↓ 15\u2009600,00 Mb…"},
      {10, "↓ 15\u2009600…"},
      {0, std::string(texts::kMeasuringDownload) + "  15\u2009600,00 Mb/s  [##############----------]"},
  };
  // Each update asks for the width anew: the line follows a resize between two of them.
  for (const auto& c : cases) {
    // The first update is drawn for 120 columns and the second for the case's width.
    int calls = 0;
    const auto out =
        textOf(kDownloadProgress, {true, true, false, [&] { return calls++ == 0 ? 120 : c.width; }});
    const auto updates = liveUpdates(out);
    ASSERT_EQ(updates.size(), 2u) << out;
    EXPECT_EQ(updates[1], c.shown) << c.width;
    if (c.width > 0) {
      EXPECT_LE(characters(updates[1]), static_cast<size_t>(c.width - 1)) << c.width;
    }
  }
  // fitted takes the first candidate within the limit and otherwise cuts the last one. A limit of
  // 1 leaves no room for text and an ellipsis, so the letter is kept; "ábčd" cut to 3 is two
  // letters and the ellipsis. Limits count characters, not bytes.
  EXPECT_EQ(fitted({"abcdef"}, 1), "a");
  EXPECT_EQ(fitted({"ábčdéf", "ábč"}, 3), "ábč");
  EXPECT_EQ(fitted({"ábčdéf", "ábčd"}, 3), "áb…");
}

TEST(LiveLine, NoProgressShowsOnlyTheConnectionServerAndSummary) {
  const std::vector<std::pair<std::string, Json>> events = {
      {"progress", {{"phase", "detect"}}},
      {"info", {{"mode", "Internet"}, {"detect", "x"}}},
      {"target", {{"name", "TORVAK Internet"}, {"host", "h"}}},
      {"progress", {{"phase", "ping"}, {"pingMs", 3.0}}},
      {"progress", {{"phase", "download"}, {"mbps", 10.0}}},
      {"progress", {{"phase", "download-done"}, {"mbps", 10.0}}},
      {"progress", {{"phase", "telemetry"}}},
      {"done", kDone}};
  // Progress switched off must win even where a live line would be possible.
  for (bool live : {false, true}) {
    const std::string out = textOf(events, {live, false, false, {}});
    EXPECT_EQ(out.find('\r'), std::string::npos);
    for (const char* phase :
         {texts::kFindingServer, texts::kMeasuringPing, texts::kMeasuringDownload, texts::kSavingResult})
      EXPECT_EQ(out.find(phase), std::string::npos) << out;
    // The finished phase's line would have one space before its figure; the summary's figure is a
    // different one and must remain.
    EXPECT_EQ(out.find(std::string(texts::kDownload) + ": 10,00"), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with(std::string(texts::kConnection) + ": Internet · x\n")) << out;
    EXPECT_NE(out.find(std::string(texts::kServer) + ": TORVAK Internet (h)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(texts::kTestDoneNotSaved), std::string::npos) << out;
  }
}

// The records of a CSV text (RFC 4180), each split into its fields.
std::vector<std::vector<std::string>> csvRecords(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  // A record starts with one empty field, so characters always have a field to go to and two
  // commas in a row give an empty one.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes, a doubled quote stands for one quote character. This must be tested before
    // the single quote, which would end the quoted part.
    if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else if (c == '\n' && !quoted) {
      // Just a line break outside quotes ends a record. A last line without one is dropped, which
      // the count of records would reveal.
      records.push_back(std::exchange(fields, std::vector<std::string>(1)));
    } else {
      fields.back() += c;
    }
  }
  return records;
}

// One header, then one line per test, a failed one with its error and empty figures; numbers keep
// their point in our users' locale.
TEST_F(CzechLocale, CsvLogOfTests) {
  Json done = kDone;
  done["telemetry"] = "ok";
  done["mode"] = "Internet";
  // The quotes and the comma force the field to be quoted and its quotes doubled.
  done["target"] = "Server \"A\", Praha";
  done["targetHost"] = "h:1";
  done["testId"] = "ab\xff";
  done["finishedAt"] = "2026-12-16 15:04:05";
  const std::string out =
      rendered(makeCsvRenderer, {{"info", {{"mode", "Internet"}}},
                                 {"target", {{"name", "TORVAK Internet"}, {"host", "h:1"}}},
                                 {"done", done},
                                 {"info", {{"mode", "LAN"}}},
                                 {"failed", Json("Ping: spojení odmítnuto (h:2)\nřádek")},
                                 {"aborted", Json()}});
  const auto records = csvRecords(out);
  // The header and the three outcomes: "info" and "target" write no line themselves but fill in
  // the columns of the outcome that follows.
  ASSERT_EQ(records.size(), 4u) << out;
  EXPECT_EQ(records[0],
            (std::vector<std::string>{"time", "mode", "server", "host", "pingMs", "jitterMs", "dlMbps",
                                      "ulMbps", "loadedDlMs", "loadedUlMs", "bloatGrade", "testId",
                                      "shareUrl", "telemetry", "error", "detail"}));
  // Figures have two decimals and a point, so 8.5 is written as 8.50. The missing shareUrl and
  // error become empty fields, which keeps the columns in place.
  EXPECT_EQ(records[1], (std::vector<std::string>{"2026-12-16 15:04:05", "Internet", "Server \"A\", Praha",
                                                  "h:1", "3.26", "0.04", "15477.52", "93.46", "1262.14",
                                                  "8.50", "C", "ab\uFFFD", "", "ok", "", ""}));
  const auto& failed = records[2];
  ASSERT_EQ(failed.size(), 16u);
  EXPECT_EQ(failed[1], "LAN");
  // The first test's server must not carry over into this line.
  EXPECT_EQ(failed[2], "");  // no server was chosen in this test
  // Columns 4 to 13 run from pingMs to telemetry; the error is in column 14.
  for (size_t i = 4; i < 14; ++i) EXPECT_EQ(failed[i], "") << i;
  EXPECT_EQ(failed[14], "Ping: spojení odmítnuto (h:2)\nřádek");
  EXPECT_EQ(records[3][14], texts::kTestAborted);
}

// The technical text behind a failure reaches --json beside the page's payload, and only its own event.
TEST(TerminalShell, FailureDetailGoesToTheFailedEventsJsonLine) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    TerminalShell shell(makeJsonRenderer(out));
    // The detail must be given before the "failed" event it belongs to. That event uses it up, so
    // the second failure below has no "detail" key at all.
    shell.failureDetail("GET http://h/x: Couldn't connect to server");
    shell.emit("failed", Json("Ping: spojení odmítnuto (h)"));
    EXPECT_EQ(shell.waitForEnd(), Outcome::Failed);
    shell.emit("failed", Json("ping selhal"));
  }
  // As in rendered, the shell and its renderer are gone before the stream closes, and the text is
  // read after that.
  std::fclose(out);
  const std::string lines(text, size);
  std::free(text);
  EXPECT_EQ(lines,
            "{\"event\":\"failed\",\"payload\":\"Ping: spojení odmítnuto (h)\",\"detail\":\"GET http://h/x: "
            "Couldn't connect to server\"}\n{\"event\":\"failed\",\"payload\":\"ping selhal\"}\n");
}

}  // namespace
}  // namespace torvak::cli
