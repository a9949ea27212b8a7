// The update of a real program across starts: update_probe is copied into a folder of its own and
// torvak-server offers the same program marked as version 1.4.3.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/server_fixture.h"
#include "support/update_fixture.h"

namespace torvak {
namespace {

using nlohmann::json;
using test::exists;
using test::readFile;
using test::TempDir;
using test::writeFile;

class UpdateFlow : public ::testing::Test {
 protected:
  UpdateFlow() : server_({"--downloads", folder_}) {
    oldBytes_ = readFile(UPDATE_PROBE_PATH);
    newBytes_ = oldBytes_ + "\nPROBE-VERSION=1.4.3\n";
    program_ = dir_ / "bin/torvak";
    install(oldBytes_);
    writeFile(dir_ / "downloads/torvak-1.4.3", newBytes_);
    writeFile(dir_ / "downloads/versions.json",
              json{{"linux", test::entryFor("torvak-1.4.3", "1.4.3", newBytes_)}}.dump());
  }
  static std::string prepare(const TempDir& d) {
    std::filesystem::create_directories(d / "downloads");
    return d / "downloads";
  }
  void install(const std::string& bytes) {
    writeFile(program_, bytes);
    ::chmod(program_.c_str(), 0755);
  }

  // Starts the program with the flow's environment plus extra settings; returns its output lines.
  // The program ends at once on an update outcome; without one it stays waitMs.
  std::vector<std::string> run(std::vector<std::string> extra = {}, int waitMs = kQuiet) {
    std::vector<std::string> argv = {"/usr/bin/env", "PROBE_BASE=" + server_.base(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "config"),
                                     "PROBE_WAIT_MS=" + std::to_string(waitMs)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(program_);
    auto res = test::runProcess(argv, {}, std::chrono::seconds(60));
    return res.lines;
  }
  static std::vector<std::string> events(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind("event ", 0) == 0) out.push_back(l.substr(6, l.find(' ', 6) - 6));
    return out;
  }

  // Long enough for a check that finds nothing; an expected outcome may take as long as a busy machine needs.
  static constexpr int kQuiet = 3000;
  static constexpr int kOutcome = 60000;

  TempDir dir_;
  const std::string folder_ = prepare(dir_);
  test::TestServer server_;
  std::string oldBytes_, newBytes_, program_;
};

TEST_F(UpdateFlow, TwoStarts) {
  auto first = run({}, kOutcome);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], "start 1.4.2");
  EXPECT_EQ(events(first), std::vector<std::string>{"update-ready"});
  EXPECT_EQ(readFile(program_), newBytes_);
  EXPECT_EQ(readFile(program_ + ".old"), oldBytes_);

  auto second = run();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0], "start 1.4.3");
  ASSERT_EQ(events(second), std::vector<std::string>{"update-done"});
  auto done = json::parse(second[1].substr(std::string("event update-done ").size()));
  EXPECT_EQ(done["version"], "1.4.3");
  EXPECT_EQ(done["notes"], json({"first line", "druhý řádek"}));
  EXPECT_FALSE(exists(program_ + ".old"));

  auto third = run();
  EXPECT_EQ(third, std::vector<std::string>{"start 1.4.3"});
}

TEST_F(UpdateFlow, RestartRunsTheNewProgram) {
  // The restarted program writes to the same output, so its lines follow the first one's. It starts
  // with no signal blocked although the first one blocked some.
  auto lines = run({"PROBE_RESTART=1", "PROBE_EXIT_ON_DONE=1"}, kOutcome);
  const std::string none = "sigblk 0000000000000000";
  const std::vector<std::string> want = {"start 1.4.2", none, "event update-ready", "restart true",
                                         "start 1.4.3", none, "event update-done"};
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(l.rfind("event ", 0) == 0 ? l.substr(0, l.find(' ', 6)) : l);
  EXPECT_EQ(got, want);
}

// Whenever the process dies, the program file is the old or the new release, whole and runnable,
// and the next start finishes the update.
TEST_F(UpdateFlow, KilledAtAnyStepLeavesARunnableProgram) {
  for (const char* step :
       {"download-open", "download-body", "download-closed", "replace-aside", "replace-swapped"}) {
    install(oldBytes_);
    std::filesystem::remove_all(dir_ / "config");
    auto killed = run({std::string("PROBE_KILL_AT=") + step}, kOutcome);
    EXPECT_TRUE(events(killed).empty()) << step;

    const std::string now = readFile(program_);
    EXPECT_TRUE(now == oldBytes_ || now == newBytes_) << step << ": " << now.size() << " bytes";
    EXPECT_EQ(test::fileMode(program_), 0755u) << step;
    auto version = run({"PROBE_ONLY_VERSION=1"});
    ASSERT_EQ(version.size(), 1u) << step;
    EXPECT_TRUE(version[0] == "start 1.4.2" || version[0] == "start 1.4.3") << step << ": " << version[0];

    // The next start tidies up and ends with the new release in place.
    auto next = run({}, version[0] == "start 1.4.2" ? kOutcome : kQuiet);
    EXPECT_EQ(readFile(program_), newBytes_) << step;
    if (version[0] == "start 1.4.2") {
      EXPECT_EQ(events(next), std::vector<std::string>{"update-ready"}) << step;
    }
    EXPECT_FALSE(exists(program_ + ".new")) << step;
  }
}

}  // namespace
}  // namespace torvak
