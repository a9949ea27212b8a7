/*
 * Reads the link /proc/self/exe to find the program's file, then resolves any links left in that
 * path.
 */
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/exe_path.h"

namespace torvak {

std::string exePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return {};
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

}  // namespace torvak
