// The download folder: which names under /download/ are served, and that nothing outside it ever is.
#include "downloads.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
    fs::create_symlink(files / "app.bin", files / "link-in");
    fs::create_symlink(root_ / "secret.txt", files / "link-out");
    fs::create_symlink("../files-old/app.bin", files / "link-sibling");
    fs::create_symlink(files / "missing", files / "link-dangling");
    setDownloadFolder(files.string());
  }

  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_;
};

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
        EXPECT_EQ(reply.body, c.body) << method;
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

TEST_F(ServerDownloads, FolderMustExist) {
  EXPECT_THROW(setDownloadFolder((root_ / "nowhere").string()), std::runtime_error);
  EXPECT_THROW(setDownloadFolder((root_ / "secret.txt").string()), std::runtime_error);
}

}  // namespace
}  // namespace torvak::server
