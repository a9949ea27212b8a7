/*
 * Checks the path from a page's message to an App method and back. parseBridgeCall turns JSON text
 * into an id, a method name and an argument list; Bridge::call finds the name, checks the
 * arguments and answers with a value or an error text; isWebAddress decides which addresses count
 * as web ones. Started App objects run against a FakeShell, whose recorded events show what a call
 * set off.
 */
#include "app/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_shell.h"
#include "support/loopback.h"
#include "support/profiles.h"

namespace torvak {
namespace {

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : app_(shell_, test::loopbackSettings("http://127.0.0.1:9")), bridge_(app_) {
    app_.startup(Context::background());
  }
  // Declaration order matters: app_ is built from shell_ and bridge_ from app_, and destruction
  // runs the other way round.
  test::FakeShell shell_;
  App app_;
  Bridge bridge_;
};

TEST_F(BridgeTest, AnswersMethodsWithTheirJsonResults) {
  struct Case {
    const char* method;
    Json args;
    // nullopt stands for a method that answers ok with no value at all, which differs from an
    // optional holding JSON null.
    std::optional<Json> want;
  };
  const Case cases[] = {
      {"Version", Json::array(), Json("1.4.2")},
      {"AbortTest", Json::array(), std::nullopt},
      {"CopyText", Json::array({"https://x.test/r/1"}), Json(true)},
      {"OpenURL", Json::array({"https://x.test/stats"}), std::nullopt},
      {"CheckUpdates", Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    BridgeAnswer a = bridge_.call(c.method, c.args);
    EXPECT_TRUE(a.ok) << c.method << ": " << a.error;
    EXPECT_EQ(a.value, c.want) << c.method;
  }
}

// Names are matched with their case. The container is checked before its length, and the length
// before the types: an empty object for CopyText is "must be a list", one string for StartTest is
// a count error, and ["auto", 3] gets as far as argument 2, counted from 1.
TEST_F(BridgeTest, RefusesUnknownMethodsAndBadArguments) {
  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"Shutdown", Json::array(), "unknown method Shutdown"},
      {"version", Json::array(), "unknown method version"},
      {"StartTest", Json::array({"auto"}), "StartTest: expects 2 arguments, got 1"},
      {"StartTest", Json::array({"auto", 3}), "StartTest: argument 2 must be a string"},
      {"GetInfo", Json::array({nullptr}), "GetInfo: argument 1 must be a string"},
      {"Version", Json::array({1}), "Version: expects 0 arguments, got 1"},
      {"CopyText", Json::object(), "CopyText: arguments must be a list"},
  };
  for (const auto& c : cases) {
    BridgeAnswer a = bridge_.call(c.method, c.args);
    EXPECT_FALSE(a.ok) << c.method;
    EXPECT_EQ(a.error, c.error);
  }
  EXPECT_TRUE(shell_.events().empty());  // a refused StartTest started nothing
}

TEST_F(BridgeTest, TableHoldsExactlyTheBoundMethods) {
  // A newly bound method has to raise this count too.
  ASSERT_EQ(Bridge::methods().size(), 8u);
  for (const auto& m : Bridge::methods())
    EXPECT_NE(bridge_.call(m, Json::array({1, 2, 3})).error, "unknown method " + m);
}

// Calls from the page overlap, each on a task of its own: while a test runs, one start wins and the
// others are refused, other methods still answer, and AbortTest ends the test with "aborted".
TEST(BridgeConcurrency, OverlappingCallsWhileATestRuns) {
  // Takes connections and never answers: the test runs until aborted.
  test::LoopbackListener server;
  // The listener, shell, App and bridge are declared in this order so that the App is gone before
  // the shell and the listener it uses.
  test::FakeShell shell;
  App app(shell, test::loopbackSettings(server.base()));
  app.startup(Context::background());
  Bridge bridge(app);
  std::atomic<int> started{0}, versions{0};
  {
    // The jthreads join when this block ends, so the twelve calls have returned before the
    // counters are read. The test is still running then, so StartTest can't be waiting for its
    // end.
    std::vector<std::jthread> calls;
    for (int i = 0; i < 6; ++i) {
      calls.emplace_back([&] {
        if (bridge.call("StartTest", Json::array({"wan", "torvak"})).value == Json(true)) ++started;
      });
      calls.emplace_back([&] {
        if (bridge.call("Version", Json::array()).value == Json("1.4.2")) ++versions;
      });
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(versions, 6);
  // Waits until the running test has reported its first phase, so the abort meets a test in
  // progress.
  ASSERT_TRUE(shell.waitFor("progress", "detect"));
  EXPECT_TRUE(bridge.call("AbortTest", Json::array()).ok);
  EXPECT_EQ(shell.waitForEnd(), "aborted");
  int ends = 0;
  for (auto& e : shell.events()) ends += e.name == "done" || e.name == "failed" || e.name == "aborted";
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(shell.sequence().front(), "progress:detect");
}

// The id must be a whole JSON number: "7" and 1.5 are refused. Missing args become an empty list,
// but args of another type spoil the whole message.
TEST(ParseBridgeCall, DecodesCallsAndRejectsOtherMessages) {
  auto c = parseBridgeCall(R"({"id": 7, "method": "GetInfo", "args": ["auto"]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 7);
  EXPECT_EQ(c->method, "GetInfo");
  EXPECT_EQ(c->args, Json::array({"auto"}));
  auto noArgs = parseBridgeCall(R"({"id": 1, "method": "Version"})");
  ASSERT_TRUE(noArgs);
  EXPECT_EQ(noArgs->args, Json::array());
  for (const char* bad : {"", "not json", "[]", R"({"ready": true})", R"({"id": "7", "method": "Version"})",
                          R"({"id": 1.5, "method": "Version"})", R"({"id": 1, "method": 2})",
                          R"({"id": 1, "method": "GetInfo", "args": "auto"})"})
    EXPECT_FALSE(parseBridgeCall(bad)) << bad;
}

TEST(IsWebAddress, OnlyHttpAndHttpsWithAHost) {
  for (const char* ok : {"https://speedtest.torvak.cz/stats", "http://192.168.14.20/r/abc", "HTTPS://X.CZ",
                         "https://user@host.cz/", "http://[::1]:8080/"})
    EXPECT_TRUE(isWebAddress(ok)) << ok;
  for (const char* bad :
       {"", "file:///etc/passwd", "javascript:alert(1)", "https://", "http:///path", "https://:443/",
        "ftp://host/", "https://host/a b", "mailto:a@b.cz", " https://host/", "https://host/\n"})
    EXPECT_FALSE(isWebAddress(bad)) << bad;
}

}  // namespace
}  // namespace torvak
