// The object the page talks to. It runs at most one test at a time on a task of its own and forwards
// the engine's events to the shell. Every bound method may be called from any thread, concurrently.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/contract.h"
#include "app/exe_path.h"
#include "app/self_update.h"
#include "app/shell.h"
#include "core/context.h"
#include "engine/run.h"
#include "engine/settings.h"

namespace torvak {

class App {
 public:
  // adjust, when given, shortens the detected profile (tests and benchmarks only).
  App(Shell& shell, Settings settings, ProfileAdjust adjust = {});
  ~App();  // cancels and awaits a running test and the update task
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hook: stores the application context; called once before the page's first call.
  void startup(const Context& ctx);
  // Shell hook once the page has loaded: sizes the window to its screen, centres and shows it.
  void domReady(const Context& ctx);

  // Blocks until the test task, if any, has ended and cleaned up: a front end that runs tests one after
  // another calls it before the next StartTest, which refuses while the last one is still unwinding.
  // Not for the page, and not concurrently with StartTest.
  void awaitTest();

  // The eight bound methods.
  bool StartTest(const std::string& mode, const std::string& target);
  void AbortTest();
  IPInfo GetInfo(const std::string& mode);
  std::string Version() const;
  void OpenURL(const std::string& address);
  bool CopyText(const std::string& text);
  void CheckUpdates();
  bool RestartApp();

  // What the update flow takes from the process; tests replace them before the first CheckUpdates.
  // Without enabled, CheckUpdates and RestartApp do nothing: no manifest is fetched, no pending record
  // is read and no file beside the program is touched.
  struct UpdateSeams {
    std::string version = appVersion;
    std::function<std::string()> programPath = exePath;
    bool enabled = kSelfUpdate;
  };
  void setUpdateSeams(UpdateSeams seams);

 private:
  void emit(Event e, const std::optional<Json>& payload);
  void updateTask(const Context& ctx, const std::string& program);
  std::string programPath();

  Shell& shell_;
  const Settings settings_;
  const ProfileAdjust adjust_;
  Context ctx_;
  std::mutex mu_;
  CancelFn cancel_;  // empty exactly when no test task exists
  std::thread task_;

  UpdateSeams updateSeams_;
  // Taken once: on Linux the running program's link follows its file when the update renames it.
  std::once_flag programOnce_;
  std::string program_;
  std::mutex updateMu_;  // guards stopUpdate_ and updateTask_, and CheckUpdates as a whole
  // Set under updateMu_; the update task clears it when it ends, without the lock (hence atomic).
  std::atomic<bool> updateRunning_{false};
  CancelFn stopUpdate_;
  std::thread updateTask_;
};

}  // namespace torvak
