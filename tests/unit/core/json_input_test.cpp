// JSON from outside: one nesting limit for every reader, and parse errors as values.
#include "core/json_input.h"

#include <gtest/gtest.h>

#include <string>

#include "app/bridge.h"
#include "engine/ookla/ookla.h"
#include "updater/updater.h"

namespace torvak {
namespace {

std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(JsonInput, DepthLimitAndTrailingText) {
  struct Case {
    std::string text;
    bool whole;
    const char* wantError;  // part of the error text; null: parses
  } cases[] = {
      {nested(kMaxJsonDepth), true, nullptr},
      {nested(kMaxJsonDepth + 1), true, "json: nesting deeper than 64 levels"},
      {std::string(8 << 20, '['), true, "json: nesting deeper than 64 levels"},
      {repeat(R"({"a":)", 200000), false, "json: nesting deeper than 64 levels"},
      {"[1] trailing", false, nullptr},
      {"[1] trailing", true, "parse error"},
      {"", true, "parse error"},
      {"{\"a\":", false, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto [j, err] = parseJsonInput(c.text, c.whole);
    if (!c.wantError) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.wantError), std::string::npos) << err.text();
    EXPECT_FALSE(err.text().starts_with("[json.exception")) << err.text();
  }
}

// Each reader of outside JSON refuses a flood of brackets instead of building it up.
TEST(JsonInput, EveryReaderAppliesTheLimit) {
  const std::string flood(8 << 20, '[');
  auto [servers, listErr] = parseOoklaServers(flood);
  EXPECT_NE(listErr.text().find("nesting deeper"), std::string::npos) << listErr.text();
  auto [manifest, manifestErr] = updater::decodeManifest(flood);
  EXPECT_NE(manifestErr.text().find("nesting deeper"), std::string::npos) << manifestErr.text();
  EXPECT_FALSE(parseBridgeCall(R"({"id":1,"method":"Version","args":)" + nested(100) + "}"));
}

}  // namespace
}  // namespace torvak
