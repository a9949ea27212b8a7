// torvak-cli end to end against torvak-server on loopback, with the real profiles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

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

  // Refused before the test starts: nothing reaches the server, and the usage is in Czech.
  const size_t requests = srv.results().size();
  for (std::vector<std::string> bad : {std::vector<std::string>{"--mode", "fast"},
                                       {"--target", "x"},
                                       {"--bogus"},
                                       {"--wan-base"},
                                       {"--wan-base", "127.0.0.1:1"},
                                       {"--lan-tls-port", "99999"}}) {
    auto r = runProcess(cliArgs(srv.base(), bad));
    EXPECT_EQ(r.exitCode, 2) << bad[0];
    EXPECT_TRUE(r.lines.empty());
    // Its first line: Windows writes the line ends of standard error as CR LF.
    const std::string usage = texts::kCliUsage;
    EXPECT_NE(r.err.find(usage.substr(0, usage.find('\n'))), std::string::npos) << r.err;
  }
  EXPECT_EQ(srv.results().size(), requests);
}

// A server where nothing listens: the event's payload is the short Czech text the page shows, and the
// HTTP library's own text travels beside it.
TEST(Cli, RefusedConnectionKeepsItsTechnicalTextInJson) {
  auto r = runProcess(
      test::cliLoopbackArgs(TORVAK_CLI_SHORT_PATH, "http://127.0.0.1:1", {"--mode", "wan", "--json"}));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_FALSE(r.lines.empty());
  const auto last = nlohmann::json::parse(r.lines.back());
  EXPECT_EQ(last["event"], "failed");
  const std::string payload = last["payload"];
  EXPECT_EQ(payload, std::string(texts::kPing) + ": " + texts::kConnRefused + " (127.0.0.1:1)");
  ASSERT_TRUE(last.contains("detail")) << r.lines.back();
  const std::string detail = last["detail"];
  EXPECT_NE(detail.find("127.0.0.1"), std::string::npos) << detail;
  EXPECT_EQ(detail.find(texts::kConnRefused), std::string::npos) << detail;
}

// The fields of one CSV line without quoted fields.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

TEST(Cli, RepeatedTestsAsCsvAreStoredOnceEach) {
  test::TestServer srv;
  auto r = runProcess(
      test::cliLoopbackArgs(TORVAK_CLI_SHORT_PATH, srv.base(), {"--mode", "wan", "--repeat", "3", "--csv"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 4u);
  const auto header = split(r.lines[0]);
  ASSERT_EQ(header.size(), 16u) << r.lines[0];
  std::set<std::string> ids;
  for (size_t i = 1; i < r.lines.size(); ++i) {
    auto fields = split(r.lines[i]);
    ASSERT_EQ(fields.size(), header.size()) << r.lines[i];
    std::map<std::string, std::string> row;
    for (size_t f = 0; f < fields.size(); ++f) row[header[f]] = fields[f];
    EXPECT_EQ(row["telemetry"], "ok");
    EXPECT_EQ(row["error"], "");
    EXPECT_GT(std::stod(row["dlMbps"]), 0);
    ids.insert(row["testId"]);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(srv.results().size(), 3u);
}

const std::string kNobody = "http://127.0.0.1:1";

// Failed tests are lines of the log too, and the run's status says one failed.
TEST(Cli, RepeatedFailuresAreLinesOfTheCsvLog) {
  const std::string& nobody = kNobody;
  auto r = runProcess(
      test::cliLoopbackArgs(TORVAK_CLI_SHORT_PATH, nobody, {"--mode", "wan", "--repeat", "2", "--csv"}));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_EQ(r.lines.size(), 3u);
  for (size_t i = 1; i < r.lines.size(); ++i) {
    auto fields = split(r.lines[i]);
    ASSERT_EQ(fields.size(), 16u) << r.lines[i];
    EXPECT_EQ(fields[6], "");  // no download figure
    EXPECT_EQ(fields[14], std::string(texts::kPing) + ": " + texts::kConnRefused + " (127.0.0.1:1)");
    EXPECT_NE(fields[15], "");
  }
}

// Ctrl-C in the pause between two tests ends the whole run.
TEST(Cli, CtrlCBetweenRepeatedTestsEndsTheRun) {
  const std::string& nobody = kNobody;
  auto stopped = runProcess(
      test::cliLoopbackArgs(TORVAK_CLI_SHORT_PATH, nobody,
                            {"--mode", "wan", "--repeat", "3", "--interval", "100", "--csv"}),
      [lines = 0](const std::string&) mutable { return ++lines < 2; }, std::chrono::seconds(30));
  EXPECT_EQ(stopped.exitCode, 130) << stopped.err;
  EXPECT_EQ(stopped.lines.size(), 2u);
}

}  // namespace
}  // namespace torvak
