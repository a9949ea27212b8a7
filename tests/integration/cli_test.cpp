// torvak-cli end to end against torvak-server on loopback, with the real profiles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/texts.h"
#include "support/cli_args.h"
#include "support/process.h"
#include "support/server_fixture.h"

namespace torvak {
namespace {

using test::runProcess;

std::vector<std::string> cliArgs(const std::string& base, const std::vector<std::string>& extra) {
  return test::cliLoopbackArgs(TORVAK_CLI_PATH, base, extra);
}

TEST(Cli, JsonEventStreamOfAWholeTest) {
  if (std::getenv("TORVAK_SHORT_ONLY")) GTEST_SKIP() << "full-length run covered by the normal build";
  test::TestServer srv;
  // The result identifier comes back with bytes that are not UTF-8 ("id ab\xff\xfe"): the event stream
  // still carries the whole result, with U+FFFD in their place.
  srv.setFaults(nlohmann::json::array(
      {{{"path", "/results/telemetry"}, {"method", "POST"}, {"bodyHex", "6964206162fffe"}}}));
  auto r = runProcess(cliArgs(srv.base(), {"--mode", "auto", "--json"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& line : r.lines) {
    auto j = nlohmann::ordered_json::parse(line);
    ASSERT_TRUE(j.contains("event"));
    std::string n = j["event"];
    if (n == "progress") n += ":" + j["payload"]["phase"].get<std::string>();
    if (names.empty() || names.back() != n) names.push_back(n);
    if (j["event"] == "info") {
      EXPECT_EQ(j["payload"]["detect"], texts::kOutsideHome);
    }
    if (j["event"] == "done") {
      EXPECT_EQ(j["payload"]["telemetry"], "ok");
      EXPECT_EQ(j["payload"]["testId"], "ab\uFFFD\uFFFD");
      EXPECT_EQ(j.dump().find("rawGetIP"), std::string::npos);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"progress:detect", "info", "target", "progress:ping",
                                             "progress:download", "progress:download-done", "progress:upload",
                                             "progress:telemetry", "done"}));
}

TEST(Cli, CtrlCAbortsWith130) {
  test::TestServer srv;
  auto r = runProcess(cliArgs(srv.base(), {"--json", "--mode", "wan"}), [](const std::string& line) {
    return line.find("\"phase\":\"download\"") == std::string::npos;
  });
  EXPECT_EQ(r.exitCode, 130) << r.err;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), R"({"event":"aborted"})");
}

TEST(Cli, FailureAndBadUsage) {
  test::TestServer srv;
  srv.setFaults(nlohmann::json::array(
      {{{"path", "/backend/empty.php"}, {"method", "GET"}, {"closeBeforeHead", true}}}));
  auto failed = runProcess(cliArgs(srv.base(), {"--mode", "wan"}));
  EXPECT_EQ(failed.exitCode, 1);
  ASSERT_FALSE(failed.lines.empty());
  EXPECT_TRUE(failed.lines.back().starts_with(std::string(texts::kTestFailed) + ": " + texts::kPing + ": "))
      << failed.lines.back();

  for (std::vector<std::string> bad : {std::vector<std::string>{"--mode", "fast"},
                                       {"--target", "x"},
                                       {"--bogus"},
                                       {"--wan-base"},
                                       {"--lan-tls-port", "99999"}}) {
    auto r = runProcess(cliArgs(srv.base(), bad));
    EXPECT_EQ(r.exitCode, 2) << bad[0];
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace torvak
