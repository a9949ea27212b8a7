#include <windows.h>
// After windows.h, which it needs.
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "cli/console.h"

namespace torvak::cli {
namespace {

std::function<void()>* stopRequest = nullptr;
std::atomic<int> stopRequests{0};

// Runs on a thread the system starts for each console event.
BOOL WINAPI consoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (++stopRequests > 1) _exit(130);  // a second Ctrl-C does not wait for the test to unwind
      (*stopRequest)();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this returns (or some seconds later in any case): the test is
      // stopped, and main gets the time until then to unwind it and return.
      ++stopRequests;
      (*stopRequest)();
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool prepareConsole() {
  // Our texts are UTF-8; the console shows them as such only in its UTF-8 code page. Pipes and files
  // take the bytes unchanged.
  SetConsoleOutputCP(CP_UTF8);
  if (!_isatty(_fileno(stdout))) return false;
  // The live lines erase with an escape sequence, which the console interprets only when asked to;
  // a console that cannot gets the plain lines instead.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(out, &mode) && SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void onStopRequest(std::function<void()> stop) {
  // Kept for the life of the process: the system may call the handler until the process ends.
  stopRequest = new std::function<void()>(std::move(stop));
  SetConsoleCtrlHandler(consoleEvent, TRUE);
}

}  // namespace torvak::cli
