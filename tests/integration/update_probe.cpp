// update_probe: a tiny program that runs App's update flow the way the window does and prints what
// happens, one line each: "start <version>", "event <name> <payload>", "restart <true|false>".
// It reads no arguments (a restart passes none); the environment says what to do:
//   PROBE_BASE     torvak-server base address (required for the flow)
//   PROBE_WAIT_MS  how long to stay after CheckUpdates when no update event comes (default 4000)
//   PROBE_RESTART  "1": print "sigblk <mask>" (the signals blocked at start), block SIGINT and SIGTERM
//                  as a front end does, and call RestartApp after "update-ready"
//   PROBE_EXIT_ON_DONE "1": end after "update-done" too
//   PROBE_KILL_AT  a step name of the updater: the process kills itself there (SIGKILL)
//   PROBE_ONLY_VERSION "1": print the start line and exit
// Its version is "1.4.2" unless its own file ends with "\nPROBE-VERSION=<v>\n", which is how the
// tests make a newer release out of the same program.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/exe_path.h"
#include "updater/updater.h"

namespace {

using namespace std::chrono_literals;

std::string ownVersion() {
  std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 64);
  std::string end(static_cast<size_t>(tail), '\0');
  in.seekg(size - tail);
  in.read(end.data(), tail);
  const std::string marker = std::string("\nPROBE-") + "VERSION=";
  auto at = end.rfind(marker);
  if (at == std::string::npos || end.back() != '\n') return torvak::appVersion;
  return end.substr(at + marker.size(), end.size() - at - marker.size() - 1);
}

const char* env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

class PrintShell final : public torvak::Shell {
 public:
  void emit(const std::string& name, const std::optional<torvak::Json>& payload) override {
    std::lock_guard lk(mu_);
    std::printf("event %s %s\n", name.c_str(), payload ? payload->dump().c_str() : "");
    std::fflush(stdout);
    if (name == "update-ready" || name == "update-available" || (name == "update-done" && exitOnDone))
      last_ = name;
    cv_.notify_all();
  }
  void openURL(const std::string&) override {}
  bool copyText(const std::string&) override { return false; }
  void quit() override {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  bool exitOnDone = false;

  // The update outcome, or empty when none came within the wait.
  std::string waitForOutcome(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !last_.empty(); });
    return last_;
  }
  void waitForQuit() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return quit_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string last_;
  bool quit_ = false;
};

// The SigBlk line of /proc/self/status.
std::string blockedSignals() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  return "?";
}

const char* killAt = nullptr;

void killHook(const char* step) {
  if (killAt && std::strcmp(step, killAt) == 0) ::raise(SIGKILL);
}

}  // namespace

int main() {
  const std::string version = ownVersion();
  std::printf("start %s\n", version.c_str());
  std::fflush(stdout);
  if (std::string(env("PROBE_ONLY_VERSION", "")) == "1") return 0;
  const bool restart = std::string(env("PROBE_RESTART", "")) == "1";
  if (restart) {
    std::printf("sigblk %s\n", blockedSignals().c_str());
    std::fflush(stdout);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  }

  killAt = std::getenv("PROBE_KILL_AT");
  if (killAt) torvak::updater::setStepHook(killHook);
  torvak::Settings settings;
  settings.wanBase = env("PROBE_BASE", "http://127.0.0.1:9");
  settings.downloadBase = settings.wanBase + "/download/";

  PrintShell shell;
  shell.exitOnDone = std::string(env("PROBE_EXIT_ON_DONE", "")) == "1";
  torvak::App app(shell, settings);
  app.setUpdateSeams({version, torvak::exePath, true});
  app.startup(torvak::Context::background());
  app.CheckUpdates();
  const std::string outcome =
      shell.waitForOutcome(std::chrono::milliseconds(std::atoi(env("PROBE_WAIT_MS", "4000"))));
  if (outcome == "update-ready" && restart) {
    const bool restarted = app.RestartApp();
    std::printf("restart %s\n", restarted ? "true" : "false");
    std::fflush(stdout);
    if (restarted) shell.waitForQuit();
  }
  return 0;
}
