// torvak-speedtest-loopback: the real window and bridge with loopback settings and test hooks, for the
// smoke test only. Environment:
//   TORVAK_TEST_BASE    base of a torvak-server (required)
//   TORVAK_TEST_LOG     file for the run's record: domReady time, the check's verdict
//   TORVAK_TEST_SCRIPT  the page-side driver (smoke.js); without it the window closes after domReady
//   TORVAK_TEST_SHOT    PNG file for a picture of the window at the end of the test
// Exit status 0 only when the driver's report passes every check.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "shell/gtk_shell.h"
#include "support/profiles.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Milliseconds since this process started, from the kernel's start time.
double processAgeMs() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long start = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double startMs = 1000.0 * static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - startMs;
}

// Whether the shown window carries an icon for the desktop (_NET_WM_ICON on X11). GUI thread.
bool windowHasIcon() {
  bool found = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(w->data));
    if (!gdkWindow || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    found = gdk_property_get(gdkWindow, gdk_atom_intern_static_string("_NET_WM_ICON"),
                             gdk_atom_intern_static_string("CARDINAL"), 0, 2, FALSE, &type, &format, &length,
                             &data) &&
            length > 0;
    g_free(data);
  }
  g_list_free(windows);
  return found;
}

class Log {
 public:
  explicit Log(const std::string& path) : path_(path) {}
  void line(const std::string& text) {
    std::lock_guard lk(mu_);
    if (path_.empty()) return;
    std::ofstream(path_, std::ios::app) << text << "\n";
  }

 private:
  std::mutex mu_;
  std::string path_;
};

}  // namespace

int main() {
  using torvak::Json;
  const std::string base = env("TORVAK_TEST_BASE");
  if (base.empty()) {
    std::fprintf(stderr, "TORVAK_TEST_BASE is not set\n");
    return 2;
  }
  Log log(env("TORVAK_TEST_LOG"));
  const std::string shot = env("TORVAK_TEST_SHOT");
  std::string script;
  if (auto path = env("TORVAK_TEST_SCRIPT"); !path.empty()) {
    std::ifstream f(path);
    script.assign(std::istreambuf_iterator<char>(f), {});
    if (script.empty()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
  }

  // The engine is prepared by the shell's start-up task, as in the program.
  torvak::Settings settings = torvak::test::loopbackSettings(base);
  torvak::shell::GtkShell shell;
  std::mutex mu;
  std::vector<std::string> emitted;
  bool passed = false;

  torvak::shell::GtkShell::TestHooks hooks;
  hooks.emitted = [&](const std::string& name) {
    std::lock_guard lk(mu);
    emitted.push_back(name);
  };
  hooks.domReady = [&] {
    char buf[64];
    std::snprintf(buf, sizeof buf, "domready %.0f", processAgeMs());
    log.line(buf);
    if (script.empty()) {
      passed = true;
      shell.quit();
    }
  };
  hooks.script = script;
  hooks.message = [&](const std::string& text) {
    log.line("report " + text);
    Json r = Json::parse(text, nullptr, false);
    std::vector<std::string> failures;
    if (!windowHasIcon()) failures.push_back("the window has no icon");
    if (!r.is_object()) {
      failures.push_back("report is not an object");
      r = Json::object();
    }
    if (r.contains("error")) failures.push_back("driver: " + r["error"].dump());
    if (r.value("version", "") != torvak::appVersion) failures.push_back("Version through the bridge");
    if (!r.contains("info") || !r["info"].is_object() || r["info"].value("server", "") != base)
      failures.push_back("GetInfo through the bridge");
    if (!r.value("copied", false)) failures.push_back("CopyText through the bridge");
    if (!r.value("rejected", false)) failures.push_back("a refused call did not reject with an Error");
    if (r.value("ownHost", "") != settings.ownHost) failures.push_back("TORVAK_OWN_HOST");
    // The history lives on the server the results went to: here the loopback one.
    if (r.value("history", "") != base + "/stats") failures.push_back("TORVAK_HISTORY_URL");
    std::vector<std::string> received;
    if (r.contains("received") && r["received"].is_array())
      for (auto& n : r["received"])
        if (n.is_string()) received.push_back(n.get<std::string>());
    {
      std::lock_guard lk(mu);
      if (received != emitted) failures.push_back("events delivered to the page differ from those emitted");
      if (emitted.empty() || emitted.back() != "done") failures.push_back("the test did not end with done");
      log.line("events emitted " + std::to_string(emitted.size()) + " delivered " +
               std::to_string(received.size()));
      log.line("emitted " + Json(emitted).dump());
    }
    for (auto& f : failures) log.line("FAIL " + f);
    passed = failures.empty();
    auto finish = [&] {
      log.line("closing");
      shell.quit();
    };
    if (shot.empty()) return finish();
    shell.snapshot(shot, [&, finish](bool ok) {
      log.line(ok ? "snapshot " + shot : "FAIL snapshot");
      if (!ok) passed = false;
      finish();
    });
  };
  shell.setTestHooks(std::move(hooks));

  torvak::Error err;
  {
    torvak::App app(shell, settings, [](const torvak::Profile& p) { return torvak::test::shortProfile(p); });
    err = shell.run(app, torvak::shell::PageFacts::of(settings));
  }
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.text().c_str());
    return 1;
  }
  log.line("closed");
  return passed ? 0 : 1;
}
