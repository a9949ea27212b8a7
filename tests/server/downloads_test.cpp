// The download folder: which names under /download/ are served, and that nothing outside it ever is.
#include "downloads.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "reply_headers.h"

namespace torvak::server {
namespace {

namespace fs = std::filesystem;
using test::headerValue;

void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// <root>/files is the download folder; beside it lie a secret and a folder whose name starts alike.
class ServerDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "torvak-downloads-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const fs::path files = root_ / "files";
    fs::create_directories(files / "sub");
    fs::create_directories(files / "empty");
    fs::create_directories(root_ / "files-old");
    write(files / "versions.json", R"({"version":"1.4.2"})");
    write(files / "app.bin", "release");
    write(files / "sub" / "app.bin", "nested");
    write(files / "a b+c.bin", "spaced");
    write(root_ / "secret.txt", "secret");
    write(root_ / "files-old" / "app.bin", "old");
    write(files / ".env", "hidden");
    fs::create_directories(files / ".git");
    write(files / ".git" / "config", "hidden");
    write(files / "sub" / ".hidden.bin", "hidden");
    fs::create_symlink(files / "app.bin", files / "link-in");
    fs::create_symlink(root_ / "secret.txt", files / "link-out");
    fs::create_symlink("../files-old/app.bin", files / "link-sibling");
    fs::create_symlink(files / "missing", files / "link-dangling");
    fs::create_symlink(files / ".env", files / "link-hidden");
    setDownloadFolder(files.string());
  }

  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_;
};

// The body the transport would send: the file as opened, read through its descriptor.
std::string bodyOf(const Reply& reply) {
  if (!reply.file) return reply.body;
  std::string body(reply.file->size(), '\0');
  const ssize_t got = pread(reply.file->fd(), body.data(), body.size(), 0);
  EXPECT_EQ(got, static_cast<ssize_t>(body.size()));
  return body;
}

Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

TEST_F(ServerDownloads, ServesOnlyFilesInsideTheFolder) {
  const struct {
    std::string target;
    std::string body;  // empty: 404
  } cases[] = {
      {"/download/versions.json", R"({"version":"1.4.2"})"},
      {"/download/versions.json?r=0.5", R"({"version":"1.4.2"})"},
      {"/download/app.bin", "release"},
      {"/download/app%2Ebin", "release"},
      {"/download/sub/app.bin", "nested"},
      {"/download/sub%2Fapp.bin", "nested"},  // decoded first, so the same segment checks apply
      {"/download/a%20b+c.bin", "spaced"},    // a path, not a form: '+' is a plus
      {"/download/link-in", "release"},
      // Dot segments, plain or encoded, are refused even where they would stay inside.
      {"/download/../secret.txt", ""},
      {"/download/..%2Fsecret.txt", ""},
      {"/download/%2e%2e/secret.txt", ""},
      {"/download/%2E%2E%2Fsecret.txt", ""},
      {"/download/sub/../app.bin", ""},
      {"/download/./app.bin", ""},
      {"/download/.", ""},
      {"/download/..", ""},
      {"/download/..%5Csecret.txt", ""},
      {"/download/sub%5Capp.bin", ""},
      // Empty segments, folders and what is not there.
      {"/download/", ""},
      {"/download//app.bin", ""},
      {"/download/app.bin/", ""},
      {"/download/sub", ""},
      {"/download/empty", ""},
      {"/download/missing.bin", ""},
      {"/download/link-dangling", ""},
      // Hidden names, at any depth, plain, encoded or behind a link.
      {"/download/.env", ""},
      {"/download/%2Eenv", ""},
      {"/download/.git/config", ""},
      {"/download/sub/.hidden.bin", ""},
      {"/download/sub%2F.hidden.bin", ""},
      {"/download/link-hidden", ""},
      // Links to places outside, including a sibling folder whose name starts with the folder's.
      {"/download/link-out", ""},
      {"/download/link-sibling", ""},
      // Broken escapes and an encoded NUL, which would cut the name short in a C call.
      {"/download/app.bin%00", ""},
      {"/download/app.bin%00.json", ""},
      {"/download/%", ""},
      {"/download/app.bin%", ""},
      {"/download/app.bin%2", ""},
      {"/download/%zzapp.bin", ""},
      // Names beyond what the file system takes.
      {"/download/" + std::string(5000, 'a'), ""},
      {"/download/" + std::string(20000, '/'), ""},
      {[] {
         std::string deep = "/download/";
         for (int i = 0; i < 3000; ++i) deep += "sub/";
         return deep + "app.bin";
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 60));
    for (const char* method : {"GET", "HEAD"}) {
      const Reply reply = serveDownload(request(method, c.target));
      EXPECT_EQ(reply.status, c.body.empty() ? 404 : 200) << method;
      if (!c.body.empty()) {
        EXPECT_EQ(bodyOf(reply), c.body) << method;
        EXPECT_EQ(reply.bodySize(), c.body.size()) << method;
      }
    }
  }
}

TEST_F(ServerDownloads, ContentTypeFollowsTheExtension) {
  EXPECT_EQ(headerValue(serveDownload(request("GET", "/download/versions.json")), "Content-Type"),
            "application/json");
  EXPECT_EQ(headerValue(serveDownload(request("GET", "/download/app.bin")), "Content-Type"),
            "application/octet-stream");
}

TEST_F(ServerDownloads, OtherMethodsAreRefused) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    const Reply reply = serveDownload(request(method, "/download/app.bin"));
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(headerValue(reply, "Allow"), "GET, HEAD") << method;
  }
}

// Files are opened, not read: a large one costs a descriptor, and its size comes from the metadata.
TEST_F(ServerDownloads, LargeFilesAreOpenedNotRead) {
  const std::uint64_t size = 3ull << 30;  // sparse: takes no disk space
  { std::ofstream(root_ / "files" / "big.bin", std::ios::binary); }
  fs::resize_file(root_ / "files" / "big.bin", size);
  for (const char* method : {"GET", "HEAD"}) {
    const Reply reply = serveDownload(request(method, "/download/big.bin"));
    EXPECT_EQ(reply.status, 200) << method;
    ASSERT_NE(reply.file, nullptr) << method;
    EXPECT_EQ(reply.bodySize(), size) << method;
    EXPECT_TRUE(reply.body.empty()) << method;
  }
}

// A file that cannot be opened is an error, never an empty success.
TEST_F(ServerDownloads, FileThatCannotBeOpenedIsAServerError) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit, so the next open fails with EMFILE.
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const Reply reply = serveDownload(request("GET", "/download/app.bin"));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GE(reply.status, 500);
  EXPECT_LT(reply.status, 600);
  EXPECT_EQ(reply.file, nullptr);
}

TEST_F(ServerDownloads, FolderMustExist) {
  EXPECT_THROW(setDownloadFolder((root_ / "nowhere").string()), std::runtime_error);
  EXPECT_THROW(setDownloadFolder((root_ / "secret.txt").string()), std::runtime_error);
}

}  // namespace
}  // namespace torvak::server
