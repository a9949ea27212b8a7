/*
 * Runs a server as a child process for the lifetime of an object and offers a blocking HTTP
 * request to talk to it. The constructor spawns the program, reads the address it prints and takes
 * the port from that. Two pipes tie the processes together: one brings the address, the other is
 * held open as the server's stdin and closing it asks the server to exit. Every way out, including
 * a failed start, goes through stop(), which reaps the child and clears the process id.
 */
#include "support/server_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace torvak::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(2);

// libcurl may call this many times per answer, so it appends. Returning fewer bytes than were
// offered would make libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string perform(const char* method, const std::string& url, const std::string* body,
                    const std::string& contentType, long timeoutSeconds, long* status) {
  static std::once_flag curlReady;
  // curl_global_init has to come before other libcurl use, and call_once keeps threads making
  // their first requests together from running it twice.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string answer;
  long code = 0;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (curl) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl ignore the proxy variables of the environment, which
    // could otherwise divert loopback requests.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for time-outs, which do not mix with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (body) {
      // libcurl does not copy this data, so body must live until the transfer ends. The explicit
      // size lets it contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    // The code stays 0 unless the transfer completes; after a failure the answer may still hold
    // the part that arrived.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  if (status) *status = code;
  return answer;
}

namespace {

// Reads the first line the server prints, waiting at most until the deadline.
std::string readFirstLine(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time left is rounded down to whole milliseconds, so under 1 ms counts as expired. A poll
    // that times out comes back here to throw.
    if (left <= 0) throw std::runtime_error("torvak-server printed no address within 10 s");
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char c = 0;
    // One byte at a time, so nothing after the newline is consumed.
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("torvak-server exited before printing its address");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

TestServer::TestServer(std::vector<std::string> extraArgs)
    : TestServer("127.0.0.1:0", std::move(extraArgs), true) {}

TestServer::TestServer(const std::string& listen, std::vector<std::string> extraArgs, bool testMode) {
  std::vector<std::string> args{TORVAK_SERVER_PATH, "--listen", listen, "--exit-on-stdin-close"};
  if (testMode) args.emplace_back("--test-mode");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // The pointers are taken only once args is complete, since a later insertion could reallocate it
  // and leave them dangling.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The server's stdout tells its address; its stdin is a pipe whose end we hold, so that it stops even
  // when this process dies without running destructors (a crash, a killed test run).
  // Close-on-exec, so that processes started by other threads at the same time inherit neither pipe.
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without closing our copy of the write end, a server that dies early would look like a silent
  // one, and the read would wait for the time-out instead of seeing end of file.
  close(out[1]);
  close(in[0]);
  lifeline_ = in[1];
  if (spawned != 0) {
    close(out[0]);
    // With no process to wait for, stop() only closes the lifeline.
    pid_ = -1;
    stop();
    throw std::runtime_error(std::string("cannot start ") + TORVAK_SERVER_PATH);
  }
  try {
    base_ = readFirstLine(out[0], Clock::now() + kStartTimeout);
  } catch (...) {
    close(out[0]);
    // The destructor does not run for a constructor that throws, so the child is stopped and
    // reaped here.
    stop();
    throw;
  }
  // The server prints nothing more, and it ignores SIGPIPE should it try.
  close(out[0]);
  port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
}

TestServer::~TestServer() {
  stop();
}

void TestServer::signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int TestServer::stop(int signal) {
  const auto closeLifeline = [this] {
    if (lifeline_ >= 0) close(lifeline_);
    lifeline_ = -1;
  };
  if (pid_ > 0) {
    if (signal != 0) {
      kill(pid_, signal);
    } else {
      closeLifeline();
    }
    const auto deadline = Clock::now() + kStopGrace;
    for (;;) {
      const pid_t done = waitpid(pid_, &waitStatus_, WNOHANG);
      // waitpid returns 0 while the child still runs. An error other than EINTR means there is
      // nothing left to wait for.
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &waitStatus_, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once reaped, the id may be reused by another process, so signal() and later stop() calls
    // must not use it.
    pid_ = -1;
  }
  closeLifeline();
  return waitStatus_;
}

}  // namespace torvak::test
