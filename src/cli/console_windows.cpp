#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cli/console.h"

namespace torvak::cli {
namespace {

std::function<void()>* stopRequest = nullptr;
// The console's own handle once standard output goes through the pipe below.
HANDLE consoleOut = nullptr;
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

// Standard output on a console goes through a pipe to this thread, which writes it as UTF-16.
std::thread consoleWriter;

void writeToConsole(HANDLE pipe, HANDLE console) {
  std::string pending;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    // A character cut at the end of the read waits for its other bytes.
    size_t whole = pending.size();
    for (size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
      const auto c = static_cast<unsigned char>(pending[pending.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte
      const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (length > back) whole = pending.size() - back;
      break;
    }
    const int wide = MultiByteToWideChar(CP_UTF8, 0, pending.data(), static_cast<int>(whole), nullptr, 0);
    std::wstring text(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, pending.data(), static_cast<int>(whole), text.data(), wide);
    for (size_t done = 0; done < text.size();) {
      DWORD written = 0;
      if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                         nullptr) ||
          written == 0)
        break;
      done += written;
    }
    pending.erase(0, whole);
  }
  CloseHandle(pipe);
}

// At exit: what is still in the pipe reaches the console before the process ends.
void finishConsoleOutput() {
  std::fflush(stdout);
  _close(_fileno(stdout));
  if (consoleWriter.joinable()) consoleWriter.join();
}

}  // namespace

bool prepareConsole() {
  // Pipes and files take our UTF-8 bytes unchanged. A console is different: the C runtime converts
  // what it writes there from the C locale's one-byte characters (under Wine even in binary mode),
  // which breaks every multi-byte character. Standard output then goes through a pipe to a thread that
  // hands the text to the console as UTF-16; the code page also makes other writers' UTF-8 readable.
  SetConsoleOutputCP(CP_UTF8);
  DWORD mode = 0;
  if (!_isatty(_fileno(stdout)) || !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return false;
  // A handle of our own: replacing standard output below closes the runtime's.
  HANDLE console = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &console, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    return false;
  // The live lines erase with an escape sequence, which the console interprets only when asked to;
  // a console that cannot gets the plain lines instead.
  const bool live = SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) {
    CloseHandle(console);
    return live;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_BINARY | _O_WRONLY);
  std::fflush(stdout);
  if (fd < 0 || _dup2(fd, _fileno(stdout)) != 0) {
    if (fd >= 0)
      _close(fd);
    else
      CloseHandle(write);
    CloseHandle(read);
    CloseHandle(console);
    return live;
  }
  _close(fd);
  _setmode(_fileno(stdout), _O_BINARY);
  consoleOut = console;
  consoleWriter = std::thread(writeToConsole, read, console);
  std::atexit(finishConsoleOutput);
  return live;
}

int consoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(consoleOut ? consoleOut : GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void onStopRequest(std::function<void()> stop) {
  // Kept for the life of the process: the system may call the handler until the process ends.
  stopRequest = new std::function<void()>(std::move(stop));
  SetConsoleCtrlHandler(consoleEvent, TRUE);
}

}  // namespace torvak::cli
