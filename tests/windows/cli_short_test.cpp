// A whole test through torvak-cli's Windows build (short phases) against the native torvak-server: the
// event stream, and the text a console shows, in UTF-8 whatever the Windows code page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/texts.h"
#include "support/cli_args.h"
#include "support/process.h"
#include "support/server_fixture.h"

namespace torvak {
namespace {

// Runs the command-line program as a separate process against a loopback server each test starts
// for itself, then checks what it printed. cliArgs puts "--mode wan" ahead of the caller's own
// arguments, so the two tests differ only in asking for JSON events or plain text. Both stop at a
// nonzero exit code, showing the error output, before they look at any line.
std::vector<std::string> cliArgs(const std::string& base, std::vector<std::string> extra) {
  extra.insert(extra.begin(), {"--mode", "wan"});
  return test::cliLoopbackArgs(TORVAK_CLI_SHORT_PATH, base, extra);
}

TEST(CliWindows, JsonEventStreamOfAWholeTest) {
  test::TestServer srv;
  auto r = test::runProcess(cliArgs(srv.base(), {"--json"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> names;
  nlohmann::json done;
  for (const auto& line : r.lines) {
    auto j = nlohmann::json::parse(line);
    std::string n = j["event"];
    if (n == "progress") n += ":" + j["payload"]["phase"].get<std::string>();
    // Adjacent repeats collapse, so the number of progress events does not matter: download,
    // download, upload gives two names. A phase that came back later would be listed again and
    // fail the comparison.
    if (names.empty() || names.back() != n) names.push_back(n);
    if (n == "done") done = j["payload"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"progress:detect", "info", "target", "progress:ping",
                                             "progress:download", "progress:download-done", "progress:upload",
                                             "progress:telemetry", "done"}));
  EXPECT_EQ(done["telemetry"], "ok");
  // "ok" is the client's word; the server must also hold exactly one result.
  ASSERT_EQ(srv.results().size(), 1u);
}

TEST(CliWindows, TextOfAWholeTestIsUtf8) {
  test::TestServer srv;
  auto r = test::runProcess(cliArgs(srv.base(), {}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string all;
  for (const auto& line : r.lines) all += line + "\n";
  for (std::string expected :
       {std::string(texts::kTestDone) + "\n", std::string("  ") + texts::kJitter + ": ",
        std::string(texts::kLoadedLatency) + ": ↓ ", std::string(" · ↑ ")})
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " is not in:\n" << all;
}

}  // namespace
}  // namespace torvak
