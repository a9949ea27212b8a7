// The updater's plain logic: version order, reading the manifest and the pending record, the swap
// of the program file and the record's life across starts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/update_fixture.h"
#include "updater/updater.h"

namespace torvak {
namespace {

using test::exists;
using test::readFile;
using test::TempDir;
using test::writeFile;

struct NewerCase {
  const char* a;
  const char* b;
  bool newer;
};

TEST(UpdateVersion, Order) {
  const NewerCase cases[] = {
      {"1.4.10", "1.4.2", true},  // numbers, not text
      {"1.4.2", "1.4.10", false},
      {"1.5", "1.4.2", true},
      {"1.4", "1.4.0", false},
      {"1.4.0", "1.4", false},
      {"v1.4.3", "1.4.2", true},
      {"V1.4.3", "1.4.2", false},   // capital V makes the first part 0
      {"vv1.4.3", "1.4.2", false},  // only one v is removed
      {"1.4.2-beta", "1.4.2", false},
      {"1.4.2", "1.4.2-beta", true},
      {"", "1.4.2", false},
      {"1.4.2", "", true},
      {"1.4.2", "1.4.2", false},
      {"", "", false},
      {"1..3", "1.0.2", true},  // an empty part counts 0
      {"+2", "1", true},
      {"-1", "0", false},
      {"0", "-1", true},
      {"1. 5", "1.4", false},                                 // a space makes the part unreadable
      {"99999999999999999999", "9223372036854775806", true},  // beyond 64 bits: the bound
      {"99999999999999999999", "9223372036854775807", false},
      {"-99999999999999999999", "-9223372036854775808", false},
      {"-9223372036854775807", "-99999999999999999999", true},
      {"1.4.2.0.0.1", "1.4.2", true},
      {"+", "-1", true},  // a bare sign is not a number: 0
  };
  for (const auto& c : cases) EXPECT_EQ(updater::Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateManifest, ReadsTheFirstValueWithItsFields) {
  auto [m, err] = updater::decodeManifest(R"({"updated":"2026-12-01","unknown":{"x":[1]},
      "windows":{"file":"TORVAK.exe","version":"1.5.0","size":1234,"sha256":"AB","notes":["a","b"]},
      "android":{"file":"t.apk","version":"2"}}  trailing {not json)");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m.Updated, "2026-12-01");
  EXPECT_EQ(m.Windows.File, "TORVAK.exe");
  EXPECT_EQ(m.Windows.Version, "1.5.0");
  EXPECT_EQ(m.Windows.Size, 1234);
  EXPECT_EQ(m.Windows.SHA256, "AB");
  EXPECT_EQ(m.Windows.Notes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.Android.File, "t.apk");
  EXPECT_TRUE(m.Android.Notes.empty());
}

// Each build acts on its own platform's release only: the other platform's file would replace the
// program with one that cannot run here.
TEST(UpdateManifest, ThisBuildActsOnItsOwnPlatformsEntry) {
#ifdef _WIN32
  const std::string ownFile = "TORVAK.exe", other = "linux";
#else
  const std::string ownFile = "torvak-linux", other = "windows";
#endif
  auto [m, err] = updater::decodeManifest(
      R"({"windows":{"file":"TORVAK.exe","version":"9.0"},"linux":{"file":"torvak-linux","version":"1.5.0"}})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(updater::platformEntry(m).File, ownFile);
  auto [otherOnly, err2] = updater::decodeManifest(R"({")" + other + R"(":{"file":"x","version":"9.0"}})");
  ASSERT_FALSE(err2);
  EXPECT_FALSE(updater::Newer(updater::platformEntry(otherOnly).Version, "1.4.2"));
}

TEST(UpdateManifest, MissingKeysStayEmpty) {
  const char* texts[] = {R"({"windows":{"file":"x"}})", "{}", "null", R"({"windows":null})",
                         R"({"windows":{"version":null,"notes":null}})"};
  for (const char* t : texts) {
    auto [m, err] = updater::decodeManifest(t);
    EXPECT_FALSE(err) << t;
    EXPECT_EQ(m.Windows.Version, "") << t;
    EXPECT_EQ(m.Windows.Size, 0) << t;
    EXPECT_FALSE(updater::Newer(m.Windows.Version, "1.4.2")) << t;
  }
}

TEST(UpdateManifest, RefusesWhatIsNotAManifest) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string texts[] = {
      "",
      "   ",
      "[]",
      "\"text\"",
      "{\"windows\":",                                // the value does not end
      R"({"windows":"1.5"})",                         // wrong type of object
      R"({"windows":{"version":1.5}})",               // number for text
      R"({"windows":{"size":1.5}})",                  // fraction for an integer
      R"({"windows":{"size":"12"}})",                 // text for an integer
      R"({"windows":{"size":9223372036854775808}})",  // beyond 64 bits
      R"({"windows":{"notes":"one"}})",
      R"({"windows":{"notes":[1]}})",
      "{\"windows\":{\"file\":\"\xff\"}}",  // not UTF-8
      deep,
  };
  for (const auto& t : texts) EXPECT_TRUE(updater::decodeManifest(t).err) << t.substr(0, 60);
}

TEST(UpdateManifest, IntegerBounds) {
  auto [m, err] = updater::decodeManifest(
      R"({"windows":{"size":-9223372036854775808},"android":{"size":9223372036854775807}})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m.Windows.Size, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.Android.Size, std::numeric_limits<int64_t>::max());
}

// The pending record lives in the configuration folder named by the environment.
class PendingRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    test::setConfigHome(dir_.path());
    path_ = updater::statePath();
  }
  void TearDown() override { test::setConfigHome(""); }

  TempDir dir_;
  std::string path_;
};

TEST_F(PendingRecord, PathFollowsTheConfigurationFolder) {
  // Either separator may join the parts on Windows.
  EXPECT_EQ(std::filesystem::path(path_).generic_string(),
            std::filesystem::path(dir_ / "TORVAK-Speedtest/updated.json").generic_string());
#ifdef _WIN32
  test::setConfigHome("");
#else
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // ignored, as the XDG rules say
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(updater::statePath(), "/home/someone/.config/TORVAK-Speedtest/updated.json");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
#endif
  EXPECT_EQ(updater::statePath(), "");
  // Without a folder nothing is saved and nothing found.
  updater::SavePending({"1.4.2", {}, "", ""});
  EXPECT_FALSE(updater::TakePending("1.4.2"));
}

TEST_F(PendingRecord, SavedCompactInKeyOrderAndTakenOnce) {
  updater::SavePending({"1.5.0", {"Nové měření", "oprava"}, "https://example.test/aplikace.html", ""});
  EXPECT_EQ(
      readFile(path_),
      R"({"version":"1.5.0","notes":["Nové měření","oprava"],"url":"https://example.test/aplikace.html"})");
  // Nothing but the record is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "TORVAK-Speedtest"), {}), 1);

  auto got = updater::TakePending("1.5.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, "1.5.0");
  EXPECT_EQ(got->Notes.size(), 2u);
  EXPECT_EQ(got->URL, "https://example.test/aplikace.html");
  EXPECT_FALSE(exists(path_));
  EXPECT_FALSE(updater::TakePending("1.5.0"));
}

TEST_F(PendingRecord, KeepsOnlyRecordsOfNewerVersions) {
  struct Case {
    std::string content;
    bool kept;
  };
  const Case cases[] = {
      {R"({"version":"1.6.0"})", true},                   // waits for that version
      {R"({"version":"1.4.0"})", false},                  // older: of no use
      {R"({"version":"1.5.0 "})", false},                 // not exactly the running version, not newer
      {"{not json", false},                               // unreadable
      {R"({"version":"1.6.0","notes":7})", true},         // the version read before the failure counts
      {R"({"version":"1.5.0"} {"version":"1"})", false},  // more than one value
  };
  for (const auto& c : cases) {
    writeFile(path_, c.content);
    EXPECT_FALSE(updater::TakePending("1.5.0")) << c.content;
    EXPECT_EQ(exists(path_), c.kept) << c.content;
  }
}

TEST(UpdateReplace, SwapsKeepingTheOldFileAndTheMode) {
  TempDir dir;
  const std::string program = dir / "prog", fresh = dir / "prog.new";
  writeFile(program, "old");
  test::setFileMode(program, 0751);
  writeFile(fresh, "new");
  writeFile(program + ".old", "stale");

  ASSERT_FALSE(updater::Replace(program, fresh));
  EXPECT_EQ(readFile(program), "new");
  if (test::kFileModes) {
    EXPECT_EQ(test::fileMode(program), 0751u);
  }
  EXPECT_EQ(readFile(program + ".old"), "old");
  EXPECT_FALSE(exists(fresh));

  updater::Cleanup(program);
  EXPECT_FALSE(exists(program + ".old"));
  EXPECT_EQ(readFile(program), "new");
}

TEST(UpdateReplace, FailureLeavesTheProgramInPlace) {
  TempDir dir;
  const std::string program = dir / "prog";
  writeFile(program, "old");
  // The new file is missing: the program stays, nothing is set aside.
  Error err = updater::Replace(program, dir / "prog.new");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(test::missingFileText()), std::string::npos) << err.text();
  EXPECT_EQ(readFile(program), "old");
  EXPECT_FALSE(exists(program + ".old"));
  // The program itself missing: nothing changes either.
  writeFile(dir / "prog.new", "new");
  EXPECT_TRUE(updater::Replace(dir / "absent", dir / "prog.new"));
  EXPECT_EQ(readFile(dir / "prog.new"), "new");
}

TEST(UpdateReplace, CleanupRemovesBothSideFiles) {
  TempDir dir;
  const std::string program = dir / "prog";
  writeFile(program, "p");
  writeFile(program + ".old", "o");
  writeFile(program + ".new", "n");
  updater::Cleanup(program);
  EXPECT_FALSE(exists(program + ".old"));
  EXPECT_FALSE(exists(program + ".new"));
  EXPECT_TRUE(exists(program));
  updater::Cleanup(dir / "nothing-here");  // no side files: nothing happens
}

TEST(UpdateDigest, KnownValues) {
  EXPECT_EQ(updater::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(updater::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace torvak
