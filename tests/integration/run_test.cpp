// A whole test through App, as the page and torvak-cli drive it.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "core/texts.h"
#include "support/fake_shell.h"
#include "support/messages.h"
#include "support/profiles.h"
#include "support/server_fixture.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using test::beforeCount;
using test::FakeShell;
using test::TestServer;
using Seq = std::vector<std::string>;

// The lambda is called after this function has returned, so it holds its own copy of d.
ProfileAdjust shortPhases(std::chrono::nanoseconds d = 1200ms) {
  return [d](const Profile& p) { return test::shortProfile(p, d); };
}

// srv and shell are declared before app and so outlive it; app is null until makeApp runs.
class RunTestTest : public ::testing::Test {
 protected:
  TestServer srv;
  FakeShell shell;
  std::unique_ptr<App> app;

  void makeApp(ProfileAdjust adjust = shortPhases()) {
    app = std::make_unique<App>(shell, test::loopbackSettings(srv.base()), std::move(adjust));
    app->startup(Context::background());
  }
};

TEST_F(RunTestTest, OwnServerTestReportsEveryStepInOrder) {
  makeApp();
  ASSERT_TRUE(app->StartTest("wan", "torvak"));
  ASSERT_EQ(shell.waitForEnd(), "done");
  EXPECT_EQ(shell.sequence(),
            (Seq{"progress:detect", "info", "target", "progress:ping", "progress:download",
                 "progress:download-done", "progress:upload", "progress:telemetry", "done"}));
  auto events = shell.events();
  const Json& target = *events[2].payload;
  EXPECT_EQ(target["target"], "torvak");
  EXPECT_EQ(target["name"], "TORVAK Internet");
  // This server speaks plain HTTP, so seven characters of scheme are dropped; the payload has host
  // and port alone.
  EXPECT_EQ(target["host"], srv.base().substr(7));

  const Json& done = *events.back().payload;
  EXPECT_EQ(done["mode"], "Internet");
  EXPECT_EQ(done["server"], srv.base());
  EXPECT_EQ(done["telemetry"], "ok");
  EXPECT_FALSE(done["testId"].get<std::string>().empty());
  EXPECT_GT(done["dlMbps"].get<double>(), 0);
  EXPECT_GT(done["ulMbps"].get<double>(), 0);
  EXPECT_GT(done["pingMs"].get<double>(), 0);
  EXPECT_FALSE(done.contains("linkWarning"));
  EXPECT_EQ(done["finishedAt"].get<std::string>().size(), 19u);
  // Latency under load follows the keys that were there before it, and reaches the history.
  std::vector<std::string> keys;
  // This works only because the payload keeps its keys in the order of insertion: sorted by name,
  // bloatGrade would stand before loadedDl.
  for (const auto& [key, value] : done.items()) keys.push_back(key);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"loadedDl", "loadedUl", "bloatGrade"}));
  EXPECT_GT(done["loadedDl"]["samples"].get<int>(), 0);
  EXPECT_GT(done["loadedUl"]["medianMs"].get<double>(), 0);
  ASSERT_EQ(srv.results().size(), 1u);
  // The extra field is stored as a string that itself holds JSON, hence the second parse.
  const auto extra = Json::parse(srv.results()[0]["extra"].get<std::string>());
  EXPECT_EQ(extra["bloatGrade"], done["bloatGrade"]);
  EXPECT_TRUE(extra.contains("loadedDlMs") && extra.contains("loadedUlMs")) << extra.dump();
}

TEST_F(RunTestTest, FailedPhaseEndsTheTestWithItsLabel) {
  using J = nlohmann::json;
  // Ping and upload use the same path, so the method alone decides which of the two a rule hits.
  // Prefixes stop where the text starts to vary: the upload one is built with count 0 and cut
  // before the number.
  struct Case {
    J rules;
    std::string prefix;
  } cases[] = {
      {J::array({{{"path", "/backend/empty.php"}, {"method", "GET"}, {"closeBeforeHead", true}}}),
       std::string(texts::kPing) + ": "},
      {J::array({{{"path", "/backend/garbage.php"}, {"status", 503}}}),
       std::string(texts::kDownload) + ": " + texts::serverRejected("download", 503) + " ("},
      {J::array({{{"path", "/backend/empty.php"}, {"method", "POST"}, {"status", 429}}}),
       std::string(texts::kUpload) + ": " + beforeCount(texts::rateLimitedTimes(0))},
  };
  for (auto& c : cases) {
    // Each case gets its own shell and App, so an end event left from the previous case cannot
    // satisfy waitForEnd.
    FakeShell local;
    srv.setFaults(c.rules);
    App a(local, test::loopbackSettings(srv.base()), shortPhases(600ms));
    a.startup(Context::background());
    ASSERT_TRUE(a.StartTest("wan", "torvak"));
    ASSERT_EQ(local.waitForEnd(), "failed") << c.prefix;
    auto ev = local.events();
    EXPECT_TRUE(ev.back().payload->get<std::string>().starts_with(c.prefix)) << ev.back().payload->dump();
    // failed has to be the one ending: done must not turn up anywhere before it.
    for (auto& e : ev) EXPECT_NE(e.name, "done");
  }
}

TEST_F(RunTestTest, UnknownTargetMeasuresTheOwnServer) {
  makeApp();
  // An unknown target is not refused: StartTest accepts it and the run falls back to the own
  // server.
  ASSERT_TRUE(app->StartTest("wan", "something"));
  ASSERT_EQ(shell.waitForEnd(), "done");
  EXPECT_EQ((*shell.events()[2].payload)["target"], "torvak");
}

TEST_F(RunTestTest, FailedSubmissionStillEndsDone) {
  srv.setFaults(nlohmann::json::array({{{"path", "/results/telemetry"}, {"status", 503}, {"body", "busy"}}}));
  makeApp();
  ASSERT_TRUE(app->StartTest("wan", "torvak"));
  ASSERT_EQ(shell.waitForEnd(), "done");
  const Json done = *shell.events().back().payload;
  // A refused submission is no failure of the test. The reason, with status and body, takes the
  // place of ok, and the id and link stay empty.
  EXPECT_EQ(done["telemetry"], "telemetrie: HTTP 503 \"busy\"");
  EXPECT_EQ(done["testId"], "");
  EXPECT_EQ(done["shareUrl"], "");
}

TEST_F(RunTestTest, SecondStartIsRefusedWithoutTouchingTheRunningTest) {
  // Phases of 3 s keep the first test in ping while the second start is tried.
  makeApp(shortPhases(3s));
  ASSERT_TRUE(app->StartTest("wan", "torvak"));
  ASSERT_TRUE(shell.waitFor("progress", "ping"));
  size_t before = shell.events().size();
  EXPECT_FALSE(app->StartTest("wan", "torvak"));
  app->AbortTest();
  EXPECT_FALSE(app->StartTest("wan", "torvak"));  // still unwinding, or already idle: never two tests
  ASSERT_EQ(shell.waitForEnd(), "aborted");
  EXPECT_GE(shell.events().size(), before);
  EXPECT_FALSE(shell.events().back().payload.has_value());
  // Idle again: a new test may start.
  for (int i = 0; i < 100 && !app->StartTest("wan", "torvak"); ++i) std::this_thread::sleep_for(10ms);
  // Ends the test that the retry loop started, which would otherwise run on into the teardown with
  // its 3 s phases.
  app->AbortTest();
}

TEST_F(RunTestTest, AbortInEveryPhaseGivesAborted) {
  for (std::string phase : {"detect", "ping", "download", "upload", "telemetry"}) {
    FakeShell local;
    // For telemetry the server holds its answer back for 5 s, so the abort lands while the
    // submission is open. By then the phases are measured, so the end is done and not aborted.
    if (phase == "telemetry")
      srv.setFaults(nlohmann::json::array({{{"path", "/results/telemetry"}, {"delayMs", 5000}}}));
    else
      srv.clearFaults();
    // 2 s per phase leaves time to abort between the progress event and the phase's end.
    App a(local, test::loopbackSettings(srv.base()), shortPhases(2s));
    a.startup(Context::background());
    ASSERT_TRUE(a.StartTest("wan", "torvak"));
    ASSERT_TRUE(local.waitFor("progress", phase)) << phase;
    a.AbortTest();
    std::string end = local.waitForEnd();
    if (phase == "telemetry") {
      // Too late to stop a phase: the test ends done, the submission carries the reason.
      ASSERT_EQ(end, "done");
      EXPECT_NE((*local.events().back().payload)["telemetry"].get<std::string>().find("context canceled"),
                std::string::npos);
    } else {
      EXPECT_EQ(end, "aborted") << phase;
    }
  }
  srv.clearFaults();
}

TEST_F(RunTestTest, AbortWithoutATestAndGetInfoAlongsideDoNothingOdd) {
  makeApp();
  app->AbortTest();
  // With no test running an abort sends nothing at all, not even an aborted event.
  EXPECT_TRUE(shell.events().empty());
  IPInfo info = app->GetInfo("auto");
  EXPECT_EQ(info.Mode, "Internet");
  EXPECT_EQ(info.Detect, texts::kOutsideHome);
  EXPECT_EQ(info.PublicIP, "127.0.0.1");
  EXPECT_EQ(app->Version(), "1.4.2");
}

}  // namespace
}  // namespace torvak
