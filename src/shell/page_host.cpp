/*
 * Turns the page's messages into bridge calls on worker threads and sends replies and events back
 * through the shell's onGui queue. begin has to come before startApp, since the workers use the
 * context and the bridge it makes; startApp's worker then sets started_ and wakes those blocked in
 * waitForStartup. pageReady_ and held_ stay on the window's thread and need no lock, while
 * started_ and the worker list are under mu_. finish cancels the context before it joins, so work
 * that watches the context can end.
 */
#include "shell/page_host.h"

#include "shell/bridge_script.h"

namespace torvak::shell {

PageHost::~PageHost() {
  joinWorkers();
}

void PageHost::begin(App& app) {
  app_ = &app;
  bridge_ = std::make_unique<Bridge>(app);
  std::tie(ctx_, cancelCtx_) = Context::withCancel(Context::background());
}

void PageHost::startApp() {
  spawn([this] {
    initEngine();
    app_->startup(ctx_);
    std::lock_guard lk(mu_);
    started_ = true;
    cv_.notify_all();
  });
}

void PageHost::startDomReady(std::function<void()> after) {
  spawn([this, after = std::move(after)] {
    waitForStartup();
    app_->domReady(ctx_);
    if (after) after();
  });
}

void PageHost::waitForStartup() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return started_; });
}

void PageHost::pageLoading() {
  pageReady_ = false;
}

void PageHost::pageMessage(const std::string& text) {
  // Parsed without exceptions: malformed text gives a value that is no object and falls through to
  // parseBridgeCall.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_object() && j.value("ready", false)) {
    pageReady_ = true;
    while (!held_.empty()) {
      deliver(held_.front());
      held_.pop_front();
    }
    return;
  }
  auto call = parseBridgeCall(text);
  if (!call) return;  // not a call: there is nobody to answer
  spawn([this, call = std::move(*call)] {
    waitForStartup();
    std::string reply = replyMessage(call.id, bridge_->call(call.method, call.args));
    onGui([this, reply = std::move(reply)] { deliver(reply); });
  });
}

void PageHost::queueEvent(const std::string& name, const std::optional<Json>& payload) {
  onGui([this, message = eventMessage(name, payload)] {
    if (pageReady_)
      deliver(message);
    else
      held_.push_back(message);
  });
}

void PageHost::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Joining under mu_ is brief, because a worker sets finished under the same lock as its last
  // step.
  std::erase_if(workers_, [](Worker& w) {
    if (!*w.finished) return false;
    w.thread.join();
    return true;
  });
  auto finished = std::make_shared<bool>(false);
  workers_.push_back({std::thread([this, fn = std::move(fn), finished] {
                        fn();
                        std::lock_guard lk(mu_);
                        *finished = true;
                      }),
                      finished});
}

void PageHost::markClosing() {
  std::lock_guard lk(mu_);
  closing_ = true;
  cv_.notify_all();
}

void PageHost::finish() {
  markClosing();
  if (cancelCtx_) cancelCtx_();
  joinWorkers();
}

void PageHost::joinWorkers() {
  std::vector<Worker> workers;
  {
    // The list is taken out and joined without mu_, which each worker still needs to mark itself
    // finished.
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

}  // namespace torvak::shell
