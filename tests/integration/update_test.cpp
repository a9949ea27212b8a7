// The manifest and the release download against torvak-server's download folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/texts.h"
#include "support/server_fixture.h"
#include "support/update_fixture.h"
#include "updater/updater.h"

namespace torvak {
namespace {

using nlohmann::json;
using test::exists;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Offers a temporary downloads folder through the server under /download/, so tests can call the
// updater functions directly, without an App. Each test gets a new folder and server, hence an
// empty request log.
class UpdateServer : public ::testing::Test {
 protected:
  UpdateServer() : server_({"--downloads", folder_}) {}
  // Creates the folder while folder_ is being initialized, before the server receives its path.
  static std::string prepare(const TempDir& d) {
    std::filesystem::create_directories(d / "downloads");
    return d / "downloads";
  }

  // The name may contain a subfolder, as in "sub/rel.exe".
  void publish(const std::string& name, const std::string& content) {
    writeFile(dir_ / ("downloads/" + name), content);
  }
  // Ends in a slash, since the updater appends the file name to it.
  std::string base() const { return server_.base() + "/download/"; }
  // Counts logged requests whose target starts with the prefix; rfind with position 0 can match
  // only at the start.
  int countRequests(const std::string& prefix) {
    int n = 0;
    for (const auto& r : server_.requests())
      if (r["target"].get<std::string>().rfind(prefix, 0) == 0) ++n;
    return n;
  }

  TempDir dir_;
  // Has to stay between dir_ and server_: it needs the first and is needed by the second.
  const std::string folder_ = prepare(dir_);
  test::TestServer server_;
};

TEST_F(UpdateServer, FetchesTheManifestWithOneHeaderAndAFreshStamp) {
  publish("versions.json",
          json{{"updated", "x"}, {"windows", test::entryFor("a.exe", "1.5.0", "abc")}}.dump());
  auto [m, err] = updater::FetchManifest(Context::background(), base());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m.Windows.Version, "1.5.0");
  // The size of the content "abc" given to entryFor.
  EXPECT_EQ(m.Windows.Size, 3);

  auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  const std::string target = log[0]["target"];
  ASSERT_EQ(target.rfind("/download/versions.json?r=", 0), 0u) << target;
  const std::string stamp = target.substr(std::string("/download/versions.json?r=").size());
  // What follows "r=" must be 12 characters, all digits or lower-case letters.
  EXPECT_EQ(stamp.size(), 12u) << stamp;
  EXPECT_EQ(stamp.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << stamp;
  EXPECT_EQ(log[0]["headers"]["Cache-Control"], "no-cache");
  // These headers must be absent altogether, not just empty.
  for (const char* absent : {"User-Agent", "Accept-Language", "Accept", "Accept-Encoding"})
    EXPECT_FALSE(log[0]["headers"].contains(absent)) << absent;
}

TEST_F(UpdateServer, ManifestFailures) {
  const std::string good = json{{"windows", test::entryFor("a.exe", "1.5.0", "abc")}}.dump();
  struct Case {
    const char* what;
    json faults;
    std::string body;   // published versions.json, empty: none
    std::string error;  // expected part of the error text
  };
  const Case cases[] = {
      {"304", json::array({{{"path", "/download/versions.json"}, {"status", 304}}}), good,
       "versions.json: HTTP 304"},
      {"500", json::array({{{"path", "/download/versions.json"}, {"status", 500}}}), good,
       "versions.json: HTTP 500"},
      {"missing", json::array(), "", "versions.json: HTTP 404"},
      {"not json", json::array(), "<html>", "parse error"},
      // The value ends only after the first MiB: it is never read to its end.
      {"over 1 MiB", json::array(), std::string(updater::kManifestLimit, ' ') + good, "parse error"},
      {"cut off", json::array({{{"path", "/download/versions.json"}, {"truncateAfter", 10}}}), good,
       "spojení přerušeno (127.0.0.1:"},
  };
  for (const auto& c : cases) {
    // Replaces the faults of the previous case, so an empty array means the server answers
    // normally.
    server_.setFaults(c.faults);
    std::filesystem::remove(dir_ / "downloads/versions.json");
    if (!c.body.empty()) publish("versions.json", c.body);
    auto [m, err] = updater::FetchManifest(Context::background(), base());
    ASSERT_TRUE(err) << c.what;
    // Only a part of the text is compared, because the full message can hold details that vary,
    // such as the server's port.
    EXPECT_NE(err.text().find(c.error), std::string::npos) << c.what << ": " << err.text();
    // A failed fetch must hand back an empty manifest, even where part of the body had arrived.
    EXPECT_EQ(m.Windows.Version, "") << c.what;
  }
  // Exactly 1 MiB with the value ending on its last byte is still read.
  server_.clearFaults();
  // The padding is the limit less the length of the JSON, so the closing brace is byte number
  // kManifestLimit. The trailing "   more" lies beyond what is read and cannot cause a parse
  // error.
  publish("versions.json", std::string(updater::kManifestLimit - good.size(), ' ') + good + "   more");
  EXPECT_FALSE(updater::FetchManifest(Context::background(), base()).err);
}

TEST_F(UpdateServer, ManifestWithinItsTimeLimitOrTheCallersContext) {
  publish("versions.json", "{}");
  // The answer is held back for 3000 ms against a context of 200 ms, so the caller's deadline has
  // to end the request.
  server_.setFaults(json::array({{{"path", "/download/versions.json"}, {"delayMs", 3000}}}));
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto [m, err] = updater::FetchManifest(ctx, base());
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrorKind::DeadlineExceeded)) << err.text();
}

TEST_F(UpdateServer, DownloadChecksSizeAndDigest) {
  const std::string release(200000, 'r');
  const std::string longer = release + "x", shorter = release.substr(1);
  publish("rel.exe", release);
  publish("longer.exe", longer);
  publish("shorter.exe", shorter);
  // The entry promises 200000 bytes whichever file it names, so longer.exe and shorter.exe miss by
  // one byte each way.
  auto entry = [&](std::string file, std::string digest) {
    return updater::Entry{file, "1.5.0", static_cast<int64_t>(release.size()), digest, {}};
  };
  const std::string digest = updater::sha256Hex(release);
  std::string upper = digest;
  // toupper is undefined for negative char values, hence the cast to unsigned char. The digest has
  // to be accepted in either case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = digest;
  // Swaps one hex digit for a different one, 'a' becoming 'b' and anything else 'a'. The digest
  // keeps its length, so it is refused by comparison and not as an incomplete entry.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';

  struct Case {
    const char* what;
    updater::Entry entry;
    std::string error;  // empty: success
  };
  // The two size cases carry the true digest of the file served, so nothing but the length can be
  // at fault. The expected texts name the received size first, then the promised one.
  const Case cases[] = {
      {"exact", entry("rel.exe", digest), ""},
      {"upper-case digest", entry("rel.exe", upper), ""},
      {"one byte more", entry("longer.exe", updater::sha256Hex(longer)), texts::sizeMismatch(200001, 200000)},
      {"one byte fewer", entry("shorter.exe", updater::sha256Hex(shorter)),
       texts::sizeMismatch(199999, 200000)},
      {"wrong digest", entry("rel.exe", wrong), texts::kChecksumMismatch},
      {"missing file", entry("absent.exe", digest), texts::downloadStatus(404)},
  };
  for (const auto& c : cases) {
    const std::string dest = dir_ / "prog.new";
    Error err = updater::Download(Context::background(), dest, c.entry, base());
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.what << ": " << err.text();
      EXPECT_EQ(readFile(dest), release) << c.what;
      // Without this the file would still be there when a later failing case checks that nothing
      // was left.
      std::filesystem::remove(dest);
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err.text(), c.error) << c.what;
      // Whatever had been written before the failure must be gone, since a half-finished file next
      // to the program could be taken for a release.
      EXPECT_FALSE(exists(dest)) << c.what;
    }
  }
}

TEST_F(UpdateServer, DownloadOfABrokenBodyLeavesNothing) {
  publish("rel.exe", std::string(300000, 'r'));
  // The body breaks off after 1000 of 300000 bytes, while the entry describes the full release
  // correctly, so the transfer itself is what fails.
  server_.setFaults(json::array({{{"path", "/download/rel.exe"}, {"truncateAfter", 1000}}}));
  const std::string dest = dir_ / "prog.new";
  Error err =
      updater::Download(Context::background(), dest,
                        {"rel.exe", "1", 300000, updater::sha256Hex(std::string(300000, 'r')), {}}, base());
  ASSERT_TRUE(err);
  EXPECT_FALSE(exists(dest));
}

TEST_F(UpdateServer, IncompleteEntriesAreRefusedWithoutARequest) {
  publish("rel.exe", "abc");
  const std::string d = updater::sha256Hex("abc");
  // Each entry breaks one rule and is otherwise correct: a digest of 63 characters, one of 65, no
  // file name, a size of zero and a negative size.
  const updater::Entry entries[] = {
      {"rel.exe", "1", 3, d.substr(1), {}}, {"rel.exe", "1", 3, d + "0", {}}, {"", "1", 3, d, {}},
      {"rel.exe", "1", 0, d, {}},           {"rel.exe", "1", -3, d, {}},
  };
  for (const auto& e : entries) {
    Error err = updater::Download(Context::background(), dir_ / "prog.new", e, base());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), texts::kIncompleteEntry);
  }
  // The file is published and could have been fetched, so a count of zero shows that the entries
  // were refused before any connection.
  EXPECT_EQ(countRequests("/download/"), 0);
}

// Root may write anywhere, so the unwritable folder is tried by a child that gave up root.
TEST_F(UpdateServer, UnwritableFolderGivesThePlatformText) {
  publish("rel.exe", "abc");
  const std::string locked = dir_ / "locked";
  std::filesystem::create_directories(locked);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  // Brings the child's error text back to the parent, where the assertions run.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Group before user, because a process that is no longer root may not change its group. Exit
    // code 3 tells the parent that this step failed.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    Error err = updater::Download(Context::background(), locked + "/prog.new",
                                  {"rel.exe", "1", 3, updater::sha256Hex("abc"), {}}, base());
    const std::string text = err ? err.text() : "no error";
    (void)!::write(fds[1], text.data(), text.size());
    // Leaves without running destructors, so the child does not clean up the folder and server it
    // shares with the parent.
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Reads until the child's end is closed. The parent closed its own write end above, or this loop
  // would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked before the text, so a child that crashed or could not give up root is reported as
  // such.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "open " + locked + "/prog.new: " + std::strerror(EACCES));
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

TEST_F(UpdateServer, ServesOnlyFilesInsideTheFolder) {
  publish("versions.json", "{}");
  publish("sub/rel.exe", "abc");
  writeFile(dir_ / "secret", "no");
  // The link sits inside the folder but leads out of it, so checking the requested path alone
  // would not be enough to refuse it.
  std::filesystem::create_symlink(dir_ / "secret", dir_ / "downloads/link");
  long status = 0;
  EXPECT_EQ(test::httpGet(server_.base() + "/download/sub/rel.exe", &status), "abc");
  EXPECT_EQ(status, 200);
  // The query is not part of the file name; the updater's changing "r" value relies on that.
  EXPECT_EQ(test::httpGet(server_.base() + "/download/versions.json?r=abc", &status), "{}");
  // Covers parent steps written plainly and percent-encoded, the outward link, directories, an
  // absolute path and a NUL byte. All get the same 404 as a file that does not exist.
  for (const char* path :
       {"/download/../secret", "/download/%2e%2e/secret", "/download/sub/..%2f..%2fsecret", "/download/link",
        "/download/", "/download/sub", "/download//etc/passwd", "/download/%00"}) {
    test::httpGet(server_.base() + path, &status);
    EXPECT_EQ(status, 404) << path;
  }
  // The file exists, so 405 is about the method and not the path.
  test::httpPost(server_.base() + "/download/versions.json", "x", "text/plain", &status);
  EXPECT_EQ(status, 405);
}

}  // namespace
}  // namespace torvak
