// What both windows do around the page, whatever shows it: each call from the page runs on a worker of
// its own and its answer goes back to the page; events wait until the page's bridge is ready; the page's
// calls wait until App has its context; workers are joined when the window has closed.
//
// Threads: the shell's loop runs pageLoading, pageMessage and all that onGui queues ("the window's
// thread"); everything else may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/torvak.h"

namespace torvak::shell {

class PageHost {
 public:
  PageHost() = default;
  virtual ~PageHost();  // joins what finish() did not
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

 protected:
  // The shell's part. onGui runs fn on the window's thread, in order, and drops it once the window has
  // closed; deliver hands one of the shell's messages (bridge_script.h) to the page, on that thread.
  virtual void onGui(std::function<void()> fn) = 0;
  virtual void deliver(const std::string& message) = 0;
  virtual bool onWindowThread() const { return false; }

  // Before the window opens: the bridge over app and the application context.
  void begin(App& app);
  // The engine's start-up values (initEngine) and App's startup on a worker, as soon as the window exists:
  // they are made while the web view starts and loads the page; the page's calls wait for both.
  void startApp();
  // App's domReady on a worker, once the page has loaded; then, when given, after.
  void startDomReady(std::function<void()> after);
  // Window's thread: a new page is loading, its events wait for its bridge.
  void pageLoading();
  // Window's thread: one message the page's bridge posted (a call, or that it is ready).
  void pageMessage(const std::string& text);
  // Any thread: one event for the page, in order.
  void queueEvent(const std::string& name, const std::optional<Json>& payload);
  void spawn(std::function<void()> fn);
  // The window has closed: waits end, work for the window is dropped.
  void markClosing();
  // After the window's loop: cancels the application context and joins the workers.
  void finish();

  // Runs fn on the window's thread and waits for its value; nullopt when the window closed first.
  template <class T>
  std::optional<T> onGuiWait(std::function<T()> fn) {
    if (onWindowThread()) return fn();
    auto answer = std::make_shared<std::optional<T>>();
    onGui([this, fn = std::move(fn), answer] {
      T value = fn();
      std::lock_guard lk(mu_);
      *answer = std::move(value);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return answer->has_value() || closing_; });
    return *answer;
  }

  mutable std::mutex mu_;  // guards what is marked so, here and in the shell
  std::condition_variable cv_;
  bool closing_ = false;  // mu_

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> finished;  // mu_
  };
  void waitForStartup();
  void joinWorkers();

  App* app_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  Context ctx_;
  CancelFn cancelCtx_;
  bool started_ = false;         // mu_
  std::vector<Worker> workers_;  // mu_
  // Window's thread only.
  bool pageReady_ = false;
  std::deque<std::string> held_;  // messages waiting for the page's bridge
};

}  // namespace torvak::shell
