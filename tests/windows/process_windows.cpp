// runProcess for the Windows test programs: the child's standard output and error come through pipes;
// a stop request is Ctrl-Break sent to the child's own process group on a console the two share.
#include <windows.h>

#include <thread>

#include "support/process.h"

namespace torvak::test {
namespace {

// Quotes an argument as the C runtime's command-line parser reads it back.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string readAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::function<bool(const std::string&)>& onLine, std::chrono::seconds limit) {
  ProcessResult result;
  // The child gets this program's console, made for it when there is none: console events reach only
  // processes that share one.
  if (!GetConsoleWindow()) AllocConsole();

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    result.err = "CreatePipe failed";
    return result;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                           0, nullptr);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  std::string commandLine;
  for (const auto& arg : argv) commandLine += (commandLine.empty() ? "" : " ") + quoted(arg);
  PROCESS_INFORMATION pi{};
  const bool started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(nul);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    result.err = "cannot start " + argv[0];
    return result;
  }

  // Past the limit the child is ended, which closes its pipes and so ends the reads below.
  HANDLE process = pi.hProcess;
  std::thread watchdog([process, limit] {
    if (WaitForSingleObject(process, static_cast<DWORD>(limit.count() * 1000)) == WAIT_TIMEOUT)
      TerminateProcess(process, 137);
  });
  std::thread errReader([&] { result.err = readAll(errRead); });

  std::string pending;
  bool stopSent = false;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(outRead, buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      if (line.ends_with('\r')) line.pop_back();  // the C runtime's text mode ends lines with CR LF
      result.lines.push_back(line);
      if (onLine && !stopSent && !onLine(line)) {
        GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId);
        stopSent = true;
      }
    }
  }
  if (!pending.empty()) result.lines.push_back(pending);

  WaitForSingleObject(process, INFINITE);
  watchdog.join();
  errReader.join();
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  result.exitCode = static_cast<int>(code);
  CloseHandle(outRead);
  CloseHandle(errRead);
  CloseHandle(pi.hThread);
  CloseHandle(process);
  return result;
}

}  // namespace torvak::test
