// The updater's platform seam: digests, files, the configuration folder, the swap and process start.
// One implementation per platform (platform_linux.cpp, platform_windows.cpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"

namespace torvak::updater::platform {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  // 64 lower-case hex digits; call once.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file opened for writing, created or emptied. Errors carry the platform's own text.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  Error create(const std::string& path);
  Error write(const char* data, size_t n);
  Error close();
  bool isOpen() const;

 private:
  std::string path_;
  intptr_t handle_ = -1;
};

// UTF-8 text to a path, so non-ASCII folder names survive on every platform.
inline std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string fromPath(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The user's configuration folder; empty when it cannot be determined.
std::string configDir();

// Sets program + ".old" aside and puts newFile at program, undoing the first step when the second
// fails. The caller has already removed an earlier program + ".old".
Error swapIn(const std::string& program, const std::string& newFile);

// Writes the whole file or nothing: a temporary file in the same folder is renamed over path.
Error writeFileAtomic(const std::string& path, const std::string& data);

// Reports a step to the test failpoint, if one is set.
void step(const char* name);

}  // namespace torvak::updater::platform
