/*
 * Asks Windows for the running program's path, then opens that file to learn its final path,
 * keeping the first one when this fails.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "app/exe_path.h"
#include "core/wide.h"

namespace torvak {

namespace {

// The final path of the file with links resolved, without the "\\?\" prefix; empty on failure.
std::wstring finalPath(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  // Too small a buffer makes the call return the size it needs, so one retry follows; on success n
  // is the length without the terminator.
  if (n >= out.size()) {
    out.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  // Tested before the shorter prefix, which would match too: \\?\UNC\host\share becomes
  // \\host\share.
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

}  // namespace

std::string exePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means a cut path, so the buffer doubles, from 260 up to
    // 33280.
    if (n < buf.size()) {
      std::wstring path(buf.data(), n);
      std::wstring resolved = finalPath(path);
      return narrow(resolved.empty() ? path : resolved);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace torvak
