// torvak-speedtest.exe: the window with the page, driving App. It reads no file or environment, and of
// its arguments only --help and --version; any other argument is ignored.
#include <windows.h>

#include <cstdio>

#include "app/torvak.h"
#include "shell/program.h"
#include "shell/win_shell.h"

int main(int argc, char** argv) {
  if (auto status = torvak::shell::answerArguments(argc, argv)) return *status;
  torvak::shell::WinShell shell;
  const torvak::Error err = torvak::shell::runWindow(shell);
  if (!err) return 0;
  // Seen only where standard error goes somewhere; a window program has no console, hence the box.
  std::fprintf(stderr, "Error: %s\n", err.text().c_str());
  const std::wstring text = torvak::widen(std::string(torvak::texts::kWebView2Needed) + err.text());
  MessageBoxW(nullptr, text.c_str(), torvak::widen(torvak::texts::kWindowFailedTitle).c_str(),
              MB_OK | MB_ICONERROR);
  return 1;
}
