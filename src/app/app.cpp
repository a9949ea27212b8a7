#include "app/app.h"

#include <chrono>

#include "app/window.h"
#include "engine/detect.h"
#include "engine/ipinfo.h"

namespace torvak {

using namespace std::chrono_literals;

App::App(Shell& shell, Settings settings, ProfileAdjust adjust)
    : shell_(shell), settings_(std::move(settings)), adjust_(std::move(adjust)) {}

App::~App() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_();
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

void App::startup(const Context& ctx) {
  ctx_ = ctx;
}

void App::domReady(const Context&) {
  struct ShowOnExit {
    Shell& shell;
    ~ShowOnExit() { shell.show(); }
  } show{shell_};
  auto screens = shell_.screens();
  if (screens && !screens->empty()) {
    const Screen& s = (*screens)[chooseScreen(*screens)];
    WindowSize size = fitSize(s.width, s.height);
    shell_.setSize(size.width, size.height);
  }
  shell_.centre();
}

void App::emit(const std::string& name, const std::optional<Json>& payload) {
  shell_.emit(name, payload);
}

bool App::StartTest(const std::string& mode, const std::string& target) {
  std::lock_guard lk(mu_);
  if (cancel_) return false;
  // The previous task has run its cleanup; only its last instructions may still be running.
  if (task_.joinable()) task_.join();
  auto [testCtx, cancel] = Context::withCancel(ctx_);
  cancel_ = cancel;
  task_ = std::thread([this, testCtx = testCtx, cancel = cancel, mode, target] {
    struct Cleanup {
      App& app;
      CancelFn cancel;
      ~Cleanup() {
        {
          std::lock_guard lk(app.mu_);
          app.cancel_ = nullptr;
        }
        cancel();
      }
    } cleanup{*this, cancel};
    RunTest(
        testCtx, mode, target, [this](const std::string& n, const std::optional<Json>& p) { emit(n, p); },
        settings_, adjust_);
  });
  return true;
}

void App::AbortTest() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

IPInfo App::GetInfo(const std::string& mode) {
  auto [ctx, release] = Context::withTimeout(ctx_, 10s);
  Profile p = DetectProfile(ctx, mode, settings_);
  IPInfo info = FetchIPInfo(ctx, p, settings_);
  release();
  return info;
}

std::string App::Version() const {
  return appVersion;
}

void App::OpenURL(const std::string& address) {
  shell_.openURL(address);
}

bool App::CopyText(const std::string& text) {
  return shell_.copyText(text);
}

// The update flow arrives with the updater; until then there is nothing to check.
void App::CheckUpdates() {}

bool App::RestartApp() {
  return false;
}

}  // namespace torvak
