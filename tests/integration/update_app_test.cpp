// App's update flow with a recording shell: the events, their timing and what is left on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "core/texts.h"
#include "support/fake_shell.h"
#include "support/profiles.h"
#include "support/server_fixture.h"
#include "support/update_fixture.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::exists;
using test::readFile;
using test::TempDir;
using test::writeFile;

// 50011 bytes, far longer than "old program", so a file that was only partly written or not
// replaced fails the comparison.
const std::string kRelease = std::string(50000, 'n') + "new release";

// One temporary folder holds everything a run touches: config for the saved state, bin/prog as the
// installed program and downloads as the folder the server offers. Tests publish a manifest, start
// an App and then look at the shell's events and the files.
class UpdateApp : public ::testing::Test {
 protected:
  UpdateApp() : server_({"--downloads", folder_}) {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    program_ = dir_ / "bin/prog";
    writeFile(program_, "old program");
    ::chmod(program_.c_str(), 0755);
    writeFile(dir_ / "downloads/rel-1.5.0", kRelease);
  }
  // The environment belongs to the whole process, so the variable must not outlive the folder it
  // points to.
  ~UpdateApp() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // Called from folder_'s initializer, so the folder exists before server_ is started with its
  // path.
  static std::string prepare(const TempDir& d) {
    std::filesystem::create_directories(d / "downloads");
    return d / "downloads";
  }
  // Places the entry under the "linux" key of the manifest, whatever the parameter is called.
  void publish(const json& windows) {
    writeFile(dir_ / "downloads/versions.json", json{{"linux", windows}}.dump());
  }

  // Runs the flow with the given program path and returns the shell's events after the wait.
  std::unique_ptr<App> start(test::FakeShell& shell, std::string program) {
    // Held by pointer so that a test can destroy the App at a chosen moment. The App is returned
    // as soon as CheckUpdates returns, while the update task may still be running.
    auto app = std::make_unique<App>(shell, test::loopbackSettings(server_.base()));
    // Must precede CheckUpdates, which takes the running version and the program path from here.
    app->setUpdateSeams({appVersion, [program] { return program; }, true});
    app->startup(Context::background());
    app->CheckUpdates();
    return app;
  }

  // Members are built in this order: the folder, its downloads subfolder, then the server that
  // serves it. Destruction runs in reverse, so the server goes before its files.
  TempDir dir_;
  const std::string folder_ = prepare(dir_);
  test::TestServer server_;
  std::string program_;
};

TEST_F(UpdateApp, InstallsANewerReleaseNoEarlierThanTwoSeconds) {
  publish(test::entryFor("rel-1.5.0", "1.5.0", kRelease));
  test::FakeShell shell;
  const auto t0 = std::chrono::steady_clock::now();
  auto app = start(shell, program_);
  ASSERT_TRUE(shell.waitFor("update-ready", "", 20s));
  // Only the lower bound is checked exactly; the upper one is the generous 20 s of waitFor, so a
  // slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  const json want = {{"version", "1.5.0"},
                     {"notes", {"first line", "druhý řádek"}},
                     {"url", server_.base() + "/aplikace.html"}};
  EXPECT_EQ(json(*events[0].payload), want);

  // After a install the new release sits under the program's name with its mode kept, the previous
  // one waits as ".old", and the saved state equals the event's payload so the next start can
  // report it.
  EXPECT_EQ(readFile(program_), kRelease);
  EXPECT_EQ(test::fileMode(program_), 0755u);
  EXPECT_EQ(readFile(program_ + ".old"), "old program");
  EXPECT_FALSE(exists(program_ + ".new"));
  EXPECT_EQ(json::parse(readFile(updater::statePath())), want);
}

TEST_F(UpdateApp, NothingNewerOrNothingReachableIsSilent) {
  struct Case {
    const char* what;
    json windows;  // null: no manifest published
    json faults;
  };
  const Case cases[] = {
      {"equal version", test::entryFor("rel-1.5.0", appVersion, kRelease), json::array()},
      {"older version", test::entryFor("rel-1.5.0", "1.4.1", kRelease), json::array()},
      {"no manifest", nullptr, json::array()},
      {"server error", test::entryFor("rel-1.5.0", "1.5.0", kRelease),
       json::array({{{"path", "/download/versions.json"}, {"status", 500}}})},
  };
  for (const auto& c : cases) {
    // Removes the previous case's manifest; otherwise the "no manifest" case would still find one.
    std::filesystem::remove(dir_ / "downloads/versions.json");
    if (!c.windows.is_null()) publish(c.windows);
    server_.setFaults(c.faults);
    test::FakeShell shell;
    auto app = start(shell, program_);
    // Longer than the two seconds before which no update is announced, so an unwanted event would
    // have had time to appear.
    std::this_thread::sleep_for(3s);
    app.reset();  // waits for the task
    EXPECT_TRUE(shell.events().empty()) << c.what;
    EXPECT_EQ(readFile(program_), "old program") << c.what;
  }
  // No server at all.
  server_.stop();
  test::FakeShell shell;
  auto app = start(shell, program_);
  std::this_thread::sleep_for(3s);
  app.reset();
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(UpdateApp, FailedInstallsBecomeAvailableWithTheReason) {
  auto entry = test::entryFor("rel-1.5.0", "1.5.0", kRelease);
  // Size and file name stay right, so only the digest comparison can reject this release.
  auto wrongDigest = entry;
  wrongDigest["sha256"] = updater::sha256Hex("something else");
  struct Case {
    const char* what;
    json windows;
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"wrong digest", wrongDigest, program_, texts::kChecksumMismatch},
      {"no program path", entry, "", ""},
  };
  for (const auto& c : cases) {
    publish(c.windows);
    test::FakeShell shell;
    auto app = start(shell, c.program);
    ASSERT_TRUE(shell.waitFor("update-available", "", 20s)) << c.what;
    app.reset();
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u) << c.what;
    json want = {{"version", "1.5.0"},
                 {"notes", {"first line", "druhý řádek"}},
                 {"url", server_.base() + "/aplikace.html"}};
    // The error key is present only when an install was tried and failed; without a program path
    // the payload must lack it.
    if (!c.error.empty()) want["error"] = c.error;
    EXPECT_EQ(json(*events[0].payload), want) << c.what;
    EXPECT_EQ(readFile(program_), "old program") << c.what;
    EXPECT_FALSE(exists(program_ + ".new")) << c.what;
    // Saved state would make a later start report an update that never took place.
    EXPECT_FALSE(exists(updater::statePath())) << c.what;
  }
  // Without a program path there is nothing to restart.
  test::FakeShell shell;
  App app(shell, test::loopbackSettings(server_.base()));
  app.setUpdateSeams({appVersion, [] { return std::string(); }, true});
  EXPECT_FALSE(app.RestartApp());
}

// Root may write anywhere, so the unwritable folder is tried by a child that gave up root.
TEST_F(UpdateApp, UnwritableProgramFolder) {
  publish(test::entryFor("rel-1.5.0", "1.5.0", kRelease));
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_ / "bin").c_str(), 0555);
  // Carries the event payload from the child, whose memory the parent cannot see.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is given up first, because setgid is no longer permitted once the user is not
    // root. Exit code 3 means this failed, 4 that no event came in time.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    ::unsetenv("XDG_CONFIG_HOME");
    test::FakeShell shell;
    auto app = start(shell, program_);
    if (!shell.waitFor("update-available", "", 20s)) _exit(4);
    app.reset();
    const std::string text = json(*shell.events().at(0).payload).dump();
    (void)!::write(fds[1], text.data(), text.size());
    // _exit skips the destructors of the copied fixture, which would otherwise act on the parent's
    // folder and server.
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Ends at end of file, which comes only once every write end is closed, including the parent's
  // own copy. Reading before waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(json::parse(text)["error"], "open " + program_ + ".new: " + std::strerror(EACCES));
  EXPECT_EQ(readFile(program_), "old program");
  EXPECT_FALSE(exists(program_ + ".new"));
}

TEST_F(UpdateApp, ReportsAnInstalledUpdateBeforeReturningAndOnlyOnce) {
  publish(test::entryFor("rel-1.5.0", appVersion, kRelease));  // nothing newer afterwards
  // Recreates what an install leaves behind: the previous program, a stray partial download and,
  // below, a pending record whose version equals the running one.
  writeFile(program_ + ".old", "previous");
  writeFile(program_ + ".new", "half");
  updater::SavePending({appVersion, {"změna"}, "https://example.test/aplikace.html", ""});
  {
    test::FakeShell shell;
    auto app = start(shell, program_);
    auto events = shell.events();  // CheckUpdates has returned
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "update-done");
    EXPECT_EQ(
        json(*events[0].payload),
        (json{{"version", appVersion}, {"notes", {"změna"}}, {"url", "https://example.test/aplikace.html"}}));
    EXPECT_FALSE(exists(program_ + ".old"));
    EXPECT_FALSE(exists(program_ + ".new"));
  }
  // The first start used up the pending record, so a second one has nothing to report. No wait is
  // needed, since update-done is emitted before CheckUpdates returns.
  test::FakeShell shell;
  auto app = start(shell, program_);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(UpdateApp, OneUpdateTaskAtATime) {
  publish(test::entryFor("rel-1.5.0", "1.5.0", kRelease));
  test::FakeShell shell;
  auto app = start(shell, program_);
  // Both calls arrive while the first task is still held by the two-second minimum, so they must
  // start nothing.
  app->CheckUpdates();
  app->CheckUpdates();
  ASSERT_TRUE(shell.waitFor("update-ready", "", 20s));
  app.reset();
  EXPECT_EQ(shell.events().size(), 1u);
  // Matched by prefix because the manifest request carries a changing query string.
  int manifests = 0;
  for (const auto& r : server_.requests())
    if (r["target"].get<std::string>().rfind("/download/versions.json", 0) == 0) ++manifests;
  EXPECT_EQ(manifests, 1);
}

TEST_F(UpdateApp, ClosingTheAppEndsTheWaitingTask) {
  publish(test::entryFor("rel-1.5.0", "1.5.0", kRelease));
  test::FakeShell shell;
  auto app = start(shell, program_);
  const auto t0 = std::chrono::steady_clock::now();
  app.reset();
  // An update takes at least two seconds to be announced, so finishing within one shows that
  // destruction interrupts the wait instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(readFile(program_), "old program");
}

}  // namespace
}  // namespace torvak
