/*
 * Starts forked children and gathers what they write through a pipe: a program for run and must, a
 * function inside another network namespace for runIn. The parent closes its own write end first,
 * since a read reports the end only once every copy is closed, and reaps the child after reading.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace torvak::test {

int run(const std::vector<std::string>& argv, std::string* out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  // Reading comes before waitpid: a child with more output than the pipe holds would otherwise
  // block in write and never exit.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (out) *out = text;
  // A program that can't be executed gives 127 here, one killed by a signal -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool must(const std::vector<std::string>& argv) {
  std::string out;
  if (run(argv, &out) == 0) return true;
  std::string line;
  for (const auto& a : argv) line += a + " ";
  ADD_FAILURE() << line << "failed: " << out;
  return false;
}

std::optional<std::string> runIn(const std::string& netns, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    // The mounts become a private slave copy before /sys is touched, so the unmount doesn't reach
    // the host. sysfs shows the network namespace of the process that mounts it, hence setns
    // first.
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        ::umount2("/sys", MNT_DETACH) != 0 || ::mount(netns.c_str(), "/sys", "sysfs", 0, nullptr) != 0)
      ::_exit(3);
    std::string text = fn();
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(p[1], text.data() + off, text.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string text;
  bool complete = false;
  using Clock = std::chrono::steady_clock;
  // The 100 ms poll lets the deadline be checked even while the child stays silent.
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (pid < 0) return std::nullopt;
  // Without the kill, waitpid could block on a child still running fn.
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace torvak::test
