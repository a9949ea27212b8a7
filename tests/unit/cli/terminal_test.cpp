// torvak-cli's renderers with text from outside that is not clean UTF-8.
#include <gtest/gtest.h>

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
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (!out) return "";
  {
    auto r = make(out);
    for (const auto& [name, payload] : events) r->event(name, payload);
  }
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

const std::string kBadId = "ab\xff\xfe";
const std::string kEscape = "isp\x1b[2J\x9b";

TEST(Renderers, InvalidUtf8FromTheServerIsWrittenAsReplacement) {
  const std::vector<std::pair<std::string, Json>> events = {
      {"info", Json{{"mode", "Internet"}, {"isp", kEscape}}},
      {"done", Json{{"telemetry", "ok"}, {"testId", kBadId}, {"shareUrl", "https://x/?id=ab%FF%FE"}}},
      {"failed", Json("chyba \xc3")},
  };

  const std::string json = rendered(makeJsonRenderer, events);
  size_t lines = 0;
  for (size_t start = 0, end; (end = json.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    auto j = nlohmann::json::parse(json.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json;
  }
  EXPECT_EQ(lines, events.size());
  EXPECT_NE(json.find("ab\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << json;

  const std::string text = rendered([](std::FILE* f) { return makeTextRenderer(f, false); }, events);
  EXPECT_NE(text.find("ID testu: ab\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << text;
  // No escape sequence from outside reaches the terminal.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("isp\xEF\xBF\xBD[2J\xEF\xBF\xBD"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(texts::kTestFailed) + ": chyba \xEF\xBF\xBD"), std::string::npos) << text;
}

// A renderer that fails must not take the test's task down, and the outcome still counts.
TEST(TerminalShell, OutcomeRecordedWhenRenderingThrows) {
  struct Throwing final : Renderer {
    void event(const std::string&, const std::optional<Json>&) override {
      throw std::runtime_error("broken");
    }
  };
  TerminalShell shell(std::make_unique<Throwing>());
  shell.emit("progress", Json::object());
  shell.emit("done", Json::object());
  EXPECT_EQ(shell.waitForEnd(), Outcome::Done);
}

// Numbers keep their decimal point in our users' locale.
TEST_F(CzechLocale, TerminalSummary) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  auto renderer = makeTextRenderer(out, false);
  renderer->event("done", Json{{"telemetry", "x"},
                               {"pingMs", 3.25},
                               {"dlMbps", 93.456},
                               {"loadedDl", {{"medianMs", 262.14}}},
                               {"loadedUl", {{"medianMs", 8.5}}},
                               {"bloatGrade", "C"}});
  std::fclose(out);
  const std::string shown(text, size);
  std::free(text);
  EXPECT_NE(shown.find("3.25 ms"), std::string::npos) << shown;
  EXPECT_NE(shown.find("93.46 Mb/s"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string(texts::kLoadedLatency) + ": ↓ 262.1 ms · ↑ 8.50 ms · stupeň C"),
            std::string::npos)
      << shown;
}

}  // namespace
}  // namespace torvak::cli
