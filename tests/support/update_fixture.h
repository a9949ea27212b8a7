// Small file helpers for the updater tests: a temporary folder removed afterwards, whole-file reads
// and writes, the configuration folder named by the environment, and a manifest entry that describes a
// given release.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "core/wide.h"
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "updater/updater.h"

namespace torvak::test {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // A name no other folder has: this process's id and a count, retried past leftovers.
    static std::atomic<unsigned> count{0};
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto p = std::filesystem::temp_directory_path() /
               ("torvak-upd-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(count++));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
    if (path_.empty()) std::abort();
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvak-upd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

#ifdef _WIN32
// Windows files have no permission bits to keep.
inline constexpr bool kFileModes = false;
inline unsigned fileMode(const std::string&) {
  return 0;
}
inline void setFileMode(const std::string&, unsigned) {}
#else
inline constexpr bool kFileModes = true;
inline unsigned fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
inline void setFileMode(const std::string& path, unsigned mode) {
  ::chmod(path.c_str(), mode);
}
#endif

// Makes dir the user's configuration folder (XDG_CONFIG_HOME; AppData on Windows); an empty dir removes
// the variable.
inline void setConfigHome(const std::string& dir) {
#ifdef _WIN32
  // The wide form: a folder name need not fit the ANSI code page.
  _wputenv_s(L"AppData", widen(dir).c_str());
#else
  if (dir.empty())
    ::unsetenv("XDG_CONFIG_HOME");
  else
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
#endif
}

// The platform's own text for a file that does not exist, as the updater's errors carry it.
inline std::string missingFileText() {
#ifdef _WIN32
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text(buf ? buf : L"", n);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return narrow(text);
#else
  return std::strerror(ENOENT);
#endif
}

// The manifest entry of a release with this content, in JSON as versions.json has it.
inline nlohmann::json entryFor(const std::string& file, const std::string& version,
                               const std::string& content) {
  return {{"file", file},
          {"version", version},
          {"size", content.size()},
          {"sha256", updater::sha256Hex(content)},
          {"notes", {"first line", "druhý řádek"}}};
}

}  // namespace torvak::test
