/*
 * Starts a child process, gathers its output through two pipes and reaps it. One poll loop drains
 * both pipes, so a child that fills one cannot block while the parent waits on the other. Standard
 * output is cut into lines as it arrives and offered to the callback; standard error is collected
 * whole.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace torvak::test {

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::function<bool(const std::string&)>& onLine, std::chrono::seconds limit) {
  ProcessResult res;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return res;
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptors, so these two survive execv while the
    // original pipe ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buf;
  bool interrupted = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      ssize_t n = read(f.fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(f.fd);
        // poll skips negative descriptors, so a finished pipe stays in the array harmlessly.
        f.fd = -1;
        --open;
        continue;
      }
      if (f.fd == err[0]) {
        res.err.append(chunk, static_cast<size_t>(n));
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      // A chunk can hold several lines or a part of one: "a\nb\nc" yields "a" and "b", while "c"
      // waits for more.
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        res.lines.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        if (onLine && !interrupted && !onLine(res.lines.back())) {
          interrupted = true;
          kill(pid, SIGINT);
        }
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A last line without a newline is kept, but onLine never sees it.
  if (!buf.empty()) res.lines.push_back(buf);
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace torvak::test
