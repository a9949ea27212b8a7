// The window on Windows: one Win32 window hosting one WebView2 web view that shows the embedded page.
//
// Threads: run() owns the window's thread (a single-threaded COM apartment with the message loop); every
// WebView2 call is made there. The Shell operations may be called from any thread: they queue their work
// for the window's thread, in order, and where they answer, wait for it. The page's calls and events go
// through PageHost.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/torvak.h"
#include "shell/bridge_script.h"
#include "shell/page_host.h"

namespace torvak::shell {

class WinShell final : public Shell, PageHost {
 public:
  // For tests only; the shipped program sets none.
  struct TestHooks {
    std::wstring loaderPath;         // instead of WebView2Loader.dll beside the program
    std::function<void()> domReady;  // on the domReady task, after it ran
    std::function<void(const std::string& address)> opened;  // instead of starting the browser
  };

  WinShell();
  ~WinShell() override;
  WinShell(const WinShell&) = delete;
  WinShell& operator=(const WinShell&) = delete;

  void setTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }

  // Opens the window with the page and returns when it has closed; the error when it could not
  // open (the loader or the WebView2 Runtime missing, the web view failing to start).
  Error run(App& app, const PageFacts& page);

  // The window's handle while run() shows it, else null (tests).
  HWND window() const;

  void emit(const std::string& name, const std::optional<Json>& payload) override;
  void openURL(const std::string& address) override;
  bool copyText(const std::string& text) override;
  void quit() override;
  std::optional<std::vector<Screen>> screens() override;
  void setSize(int width, int height) override;
  void centre() override;
  void show() override;

 private:
  struct View;  // the WebView2 objects and handlers (win_shell.cpp)

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void onGui(std::function<void()> fn) override;
  void deliver(const std::string& message) override;
  bool onWindowThread() const override { return GetCurrentThreadId() == uiThread_; }
  void runQueued();
  void fail(const std::string& error);  // window's thread: ends run() with the error
  void closeWindow();

  // Window's thread: the steps of the web view's start and the page's messages.
  void createWebView();
  void environmentCreated(HRESULT result, void* environment);
  void controllerCreated(HRESULT result, void* controller);
  void navigate();
  void navigationCompleted();
  void releaseView();

  TestHooks hooks_;
  PageFacts page_;

  // Window's thread only.
  DWORD uiThread_ = 0;
  HWND hwnd_ = nullptr;
  std::unique_ptr<View> view_;
  bool domReadySent_ = false;
  bool ownNavigation_ = false;  // the next navigation is the page's own; every other one is refused
  std::string error_;

  // Guarded by PageHost's mu_.
  std::deque<std::function<void()>> queue_;  // work for the window's thread, in order
  HWND queueWindow_ = nullptr;               // the window while it exists: where queued work is announced
};

}  // namespace torvak::shell
