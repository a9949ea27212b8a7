/*
 * Runs a test and an update check side by side, each on its own thread, and passes their events to
 * the shell. StartTest, AbortTest and the test thread share cancel_ and task_ under mu_: the
 * thread empties cancel_ when it ends, which lets the next test start. The update check keeps its
 * own lock, thread and stop function, so neither waits for the other. The contexts of both, and
 * that of GetInfo, derive from ctx_, so startup must have run before them.
 */
#include "app/app.h"

#include <chrono>

#include "app/window.h"
#include "core/scope_exit.h"
#include "engine/detect/detect.h"
#include "engine/submit/ipinfo.h"
#include "updater/updater.h"

namespace torvak {

using namespace std::chrono_literals;

App::App(Shell& shell, Settings settings, ProfileAdjust adjust)
    : shell_(shell), settings_(std::move(settings)), adjust_(std::move(adjust)) {}

App::~App() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_();
    // Moved out here and joined without the lock: the thread's cleanup takes mu_, so a join under
    // it would never end.
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
  std::thread u;
  {
    std::lock_guard lk(updateMu_);
    if (stopUpdate_) stopUpdate_();
    u = std::move(updateTask_);
  }
  if (u.joinable()) u.join();
}

void App::startup(const Context& ctx) {
  ctx_ = ctx;
}

void App::domReady(const Context&) {
  // Runs on leaving the function, so the window appears already sized and centred, and also when
  // no screens could be listed.
  ScopeExit show([this] { shell_.show(); });
  auto screens = shell_.screens();
  if (screens && !screens->empty()) {
    const Screen& s = (*screens)[chooseScreen(*screens)];
    WindowSize size = fitSize(s.width, s.height);
    shell_.setSize(size.width, size.height);
  }
  shell_.centre();
}

void App::emit(Event e, const std::optional<Json>& payload) {
  shell_.emit(eventName(e), payload);
}

bool App::StartTest(const std::string& mode, const std::string& target) {
  std::lock_guard lk(mu_);
  // An aborted test keeps cancel_ set until its thread cleans up, so a start straight after
  // AbortTest still gets false.
  if (cancel_) return false;
  // The previous task has run its cleanup; only its last instructions may still be running.
  if (task_.joinable()) task_.join();
  auto [testCtx, cancel] = Context::withCancel(ctx_);
  cancel_ = cancel;
  task_ = std::thread([this, testCtx = testCtx, cancel = cancel, mode, target] {
    // Declared before events, so it runs last, after RunTest has returned and events is gone.
    ScopeExit cleanup([this, cancel] {
      {
        std::lock_guard lk(mu_);
        cancel_ = nullptr;
      }
      cancel();
    });
    PageEvents events([this](Event e, const std::optional<Json>& p) { emit(e, p); },
                      [this](const std::string& detail) { shell_.failureDetail(detail); });
    RunTest(testCtx, mode, target, events, settings_, adjust_);
  });
  return true;
}

void App::awaitTest() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

void App::AbortTest() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

IPInfo App::GetInfo(const std::string& mode) {
  // Detection and lookup share one budget: if detection takes 7 s, the lookup has 3 s left.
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

void App::setUpdateSeams(UpdateSeams seams) {
  updateSeams_ = std::move(seams);
}

std::string App::programPath() {
  // With no programPath function the path is empty: updateTask then only announces a release and
  // RestartApp returns false.
  std::call_once(programOnce_,
                 [this] { program_ = updateSeams_.programPath ? updateSeams_.programPath() : ""; });
  return program_;
}

void App::CheckUpdates() {
  // One update task at a time: a second one would share the ".new" file, and tidying up now would
  // delete the release the running task is writing.
  std::lock_guard lk(updateMu_);
  if (!updateSeams_.enabled || updateRunning_) return;
  // The old task has already cleared updateRunning_, so this join is short. It is needed because
  // assigning to a joinable std::thread ends the process.
  if (updateTask_.joinable()) updateTask_.join();

  const std::string program = programPath();
  if (!program.empty()) updater::Cleanup(program);
  if (auto done = updater::TakePending(updateSeams_.version))
    emit(Event::UpdateDone, toJson(pageNotice(*done)));

  if (stopUpdate_) stopUpdate_();
  auto [ctx, stop] = Context::withCancel(ctx_);
  stopUpdate_ = stop;
  // Set before the thread starts: set afterwards, it could overwrite the false of a task that had
  // already ended and block every later check.
  updateRunning_ = true;
  updateTask_ = std::thread([this, ctx = ctx, program] {
    updateTask(ctx, program);
    updateRunning_ = false;
  });
}

void App::updateTask(const Context& ctx, const std::string& program) {
  if (ctx.waitFor(2s)) return;
  auto [manifest, err] = updater::FetchManifest(ctx, settings_.downloadBase);
  if (err) return;
  const updater::Entry& entry = updater::platformEntry(manifest);
  if (!updater::Newer(entry.Version, updateSeams_.version)) return;

  updater::Info notice;
  notice.Version = entry.Version;
  notice.Notes = entry.Notes;
  notice.URL = settings_.wanBase + "/aplikace.html";
  // Without a path there is no file to replace, so the page gets the notice with its link.
  if (program.empty()) {
    emit(Event::UpdateAvailable, toJson(pageNotice(notice)));
    return;
  }
  const std::string fresh = program + ".new";
  Error failed = updater::Download(ctx, fresh, entry, settings_.downloadBase);
  if (!failed) failed = updater::Replace(program, fresh);
  if (failed) {
    if (ctx.done()) return;  // the application is closing: nobody is left to tell
    notice.Error = failed.text();
    emit(Event::UpdateAvailable, toJson(pageNotice(notice)));
    return;
  }
  // Saved before the event goes out, so the record is written before the page can answer with
  // RestartApp.
  updater::SavePending(notice);
  emit(Event::UpdateReady, toJson(pageNotice(notice)));
}

bool App::RestartApp() {
  if (!updateSeams_.enabled) return false;
  const std::string program = programPath();
  if (program.empty()) return false;
  // A true result means the new process did not start; this one then keeps running.
  if (updater::startProgram(program)) return false;
  shell_.quit();
  return true;
}

}  // namespace torvak
