// A stand-in program for the restart tests on Windows. Started with no arguments, it learns everything
// from its environment: it writes its command line, its working folder and the value of
// TORVAK_INHERITED, one per line in UTF-8, to the file TORVAK_RECORD names (made complete under a
// temporary name first). With TORVAK_HOLD set it then keeps running until that file exists.
#include <windows.h>

#include <string>

#include "core/wide.h"

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

int main() {
  const std::wstring record = variable(L"TORVAK_RECORD");
  if (record.empty()) return 2;
  wchar_t cwd[MAX_PATH * 4];
  DWORD cwdLength = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  const std::string text = torvak::narrow(GetCommandLineW()) + "\n" +
                           torvak::narrow(std::wstring_view(cwd, cwdLength)) + "\n" +
                           torvak::narrow(variable(L"TORVAK_INHERITED")) + "\n";
  const std::wstring tmp = record + L".tmp";
  HANDLE f =
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  if (!MoveFileExW(tmp.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;

  const std::wstring hold = variable(L"TORVAK_HOLD");
  // Bounded, so that a failed test leaves no program behind for long.
  for (int i = 0; !hold.empty() && i < 3000; ++i) {
    if (GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
  }
  return 0;
}
