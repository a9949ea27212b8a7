// The window: GTK 3 with one WebKitGTK web view showing the embedded page. The only GUI code.
//
// Threads: run() owns the GUI thread. The Shell operations may be called from any thread; they move
// their work onto the GUI loop and, where they answer, wait for it. The page's calls and events go
// through PageHost.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/torvak.h"
#include "shell/bridge_script.h"
#include "shell/page_host.h"

namespace torvak::shell {

// The application's id: the name of its .desktop file and icon, its Wayland app id and both parts of
// its X11 WM_CLASS (the .desktop file's StartupWMClass), so the desktop groups the window under it.
inline constexpr const char* kAppId = "cz.torvak.Speedtest";

class GtkShell final : public Shell, PageHost {
 public:
  // For the loopback test build only; the shipped program sets none.
  struct TestHooks {
    std::function<void(const std::string& name)> emitted;     // on the emitting thread, in order
    std::function<void()> domReady;                           // on the domReady task, after it ran
    std::string script;                                       // a user script after the bridge
    std::function<void(const std::string& message)> message;  // posted on the "torvakTest" channel; GUI
  };

  GtkShell() = default;
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void setTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }

  // Opens the window with the page and returns when it has closed; the error when it could not open.
  Error run(App& app, const PageFacts& page);

  void emit(const std::string& name, const std::optional<Json>& payload) override;
  void openURL(const std::string& address) override;
  bool copyText(const std::string& text) override;
  void quit() override;
  std::optional<std::vector<Screen>> screens() override;
  void setSize(int width, int height) override;
  void centre() override;
  void show() override;

  // GUI thread only (test hooks): writes the visible page to a PNG file, then calls done.
  void snapshot(const std::string& pngPath, std::function<void(bool ok)> done);

 private:
  void onGui(std::function<void()> fn) override;
  void deliver(const std::string& message) override;
  void evaluate(const std::string& script);
  WebKitUserContentManager* makeContentManager(const PageFacts& page);
  void buildWindow();
  void buildView(WebKitUserContentManager* content);

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void onTestMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  TestHooks hooks_;

  // GUI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool domReadySent_ = false;
  WindowSize size_{kWindowWidth, kWindowHeight};
};

}  // namespace torvak::shell
