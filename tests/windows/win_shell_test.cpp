// The Windows window against the stand-in WebView2Loader.dll beside this program, under Wine and a
// display. The stand-in records every call the shell makes, refuses calls from any thread but the
// window's and counts its live objects; it acts as the page where the tests need one.
// TORVAK_TEST_DPI names the scale the display was set up with (96 unless given).
#include "shell/win_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/window.h"
#include "core/wide.h"
#include "support/profiles.h"
#include "windows/fake_webview2/fake_webview2.h"

namespace torvak::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The stand-in's record as it grows; waits for lines to appear.
class Record {
 public:
  // Lines are added while the test's thread may be reading or waiting, so each addition takes the
  // lock and wakes the waiters.
  void add(const std::string& line) {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // Returns a copy, so a test can walk through it while the record goes on growing.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits until some line contains text; its index, or -1 after the wait.
  int waitFor(const std::string& text, std::chrono::milliseconds wait = 10s) const {
    // Each wake searches from the first line again, so a line recorded before the call counts too
    // and the earliest match is returned. A test waiting for a second occurrence of the same text
    // needs another way.
    std::unique_lock lk(mu_);
    int found = -1;
    cv_.wait_for(lk, wait, [&] {
      found = indexLocked(text, 0);
      return found >= 0;
    });
    return found;
  }
  int index(const std::string& text, int from = 0) const {
    std::lock_guard lk(mu_);
    return indexLocked(text, from);
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds 1.
  int count(const std::string& text) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  // The caller holds mu_; locking it again here would be undefined, since std::mutex is not
  // recursive.
  int indexLocked(const std::string& text, int from) const {
    for (int i = from; i < static_cast<int>(lines_.size()); ++i)
      if (lines_[i].find(text) != std::string::npos) return i;
    return -1;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

UINT expectedDpi() {
  const char* v = std::getenv("TORVAK_TEST_DPI");
  return v ? static_cast<UINT>(std::atoi(v)) : USER_DEFAULT_SCREEN_DPI;
}

std::wstring clipboardText() {
  std::wstring out;
  // Opening fails while another window has the clipboard open, so it is tried up to 50 times, 20
  // ms apart, about a second in all.
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(20);
  // The handle stays the clipboard's property: the text is copied while locked, and the handle is
  // not freed. Without Unicode text the result is empty.
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = p;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

class WinShellTest : public ::testing::Test {
 protected:
  // The order matters: finish() joins the window's thread first, so the counts below are read
  // after run() has returned, and the observer is removed before the fixture it points to is
  // destroyed.
  void TearDown() override {
    finish();
    FakeWebView2_SetObserver(nullptr, nullptr);
    // Whatever the test did, the window's end leaves nothing of the web view alive, and nothing was
    // called from a thread WebView2 refuses.
    EXPECT_EQ(FakeWebView2_LiveObjects(), 0);
    EXPECT_EQ(FakeWebView2_WrongThreadCalls(), 0) << ::testing::PrintToString(record_.lines());
  }

  static void observe(void* self, const char* line) {
    auto* t = static_cast<WinShellTest*>(self);
    t->record_.add(line);
    if (t->onLine_) t->onLine_(line);
  }

  // Opens the window on a thread of its own, as the program's main thread would.
  void start(const FakeWebView2Config* config = nullptr) {
    FakeWebView2_Reset(config);
    FakeWebView2_SetObserver(&WinShellTest::observe, this);
    hooks_.domReady = [this] {
      std::lock_guard lk(mu_);
      domReady_ = true;
      cv_.notify_all();
    };
    hooks_.opened = [this](const std::string& address) {
      std::lock_guard lk(mu_);
      opened_.push_back(address);
    };
    shell_.setTestHooks(hooks_);
    window_ = std::thread([this] {
      // run() returns only when the window has ended; its error is taken as text, and ended_ is
      // set under the lock together with it, so whoever sees ended_ also sees the final error_.
      std::string err = shell_.run(app_, {"speedtest.example", "https://speedtest.example/stats"}).text();
      std::lock_guard lk(mu_);
      error_ = std::move(err);
      ended_ = true;
      cv_.notify_all();
    });
  }

  bool waitDomReady() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return domReady_; });
  }

  // Ends the window (if it still runs) and gives run()'s error.
  std::string finish() {
    // Makes a second call harmless: the failure tests call finish() themselves and TearDown calls
    // it again, which then just returns the stored error. It also covers a test that never started
    // the window.
    if (!window_.joinable()) return error_;
    shell_.quit();
    {
      std::unique_lock lk(mu_);
      EXPECT_TRUE(cv_.wait_for(lk, 20s, [&] { return ended_; })) << "the window did not close";
    }
    window_.join();
    return error_;
  }

  // A call as the page's bridge posts it; the reply the shell posts back.
  std::string call(int id, const std::string& method, const std::string& args) {
    // args is inserted as it stands, so it must already be a JSON array. call(1, "Version", "[]")
    // posts {"id":1,"method":"Version","args":[]}.
    const std::string text =
        R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" + args + "}";
    EXPECT_EQ(FakeWebView2_PostWebMessage(widen(text).c_str()), S_OK);
    // The comma closes the number, so waiting for reply 1 does not match reply 10. Since waitFor
    // returns the earliest match, ids must not be reused within a test.
    const std::string reply = R"({"reply":)" + std::to_string(id) + ",";
    // With no reply within waitFor's 10 seconds the result is an empty string, which fails the
    // caller's text match.
    int i = record_.waitFor(reply);
    return i < 0 ? std::string() : record_.lines()[i];
  }

  Record record_;
  std::function<void(const std::string&)> onLine_;
  // Declared before app_, which is constructed from it: members are built in this order and
  // destroyed in reverse, so the shell outlives the app.
  WinShell shell_;
  App app_{shell_, test::loopbackSettings("http://127.0.0.1:9")};
  WinShell::TestHooks hooks_;
  std::thread window_;

  // Guards the four members below, which the hooks and the window's thread write and the test's
  // thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool domReady_ = false;
  bool ended_ = false;
  std::string error_;
  std::vector<std::string> opened_;
};

TEST_F(WinShellTest, StartsHiddenAndIsSizedCentredAndShownOnDomReady) {
  // Starts false, so the test also fails if the page is never loaded and the observer never gets
  // to look.
  bool hiddenAtNavigation = false;
  onLine_ = [&](const std::string& line) {
    if (line.starts_with("NavigateToString")) hiddenAtNavigation = !IsWindowVisible(shell_.window());
  };
  start();
  ASSERT_TRUE(waitDomReady());
  // The page's ready signal can come before the view is made visible, so this waits for that step
  // before the window is examined.
  record_.waitFor("put_IsVisible 1");
  const HWND hwnd = shell_.window();
  ASSERT_TRUE(hwnd);
  EXPECT_TRUE(hiddenAtNavigation) << "the window showed before the page had loaded";
  EXPECT_TRUE(IsWindowVisible(hwnd));

  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(std::wstring(title), L"TORVAK Speedtest");

  // The size rule on this display's one screen, in its pixels; centred in its work area.
  const UINT dpi = expectedDpi();
  ASSERT_EQ(GetDpiForWindow(hwnd), dpi) << "the display is not at the scale the test was started for";
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  const int screenW = info.rcMonitor.right - info.rcMonitor.left;
  const int screenH = info.rcMonitor.bottom - info.rcMonitor.top;
  // Pixels are turned into 96-dpi units for fitSize and its answer back into pixels. At 144 dpi a
  // 1920-pixel screen is passed as 1280, and a width of 1000 in return would mean 1500 pixels. The
  // size comes from the whole monitor, the centre from the work area.
  const WindowSize want =
      fitSize(MulDiv(screenW, 96, static_cast<int>(dpi)), MulDiv(screenH, 96, static_cast<int>(dpi)));
  RECT r;
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  EXPECT_EQ(r.right - r.left, MulDiv(want.width, static_cast<int>(dpi), 96));
  EXPECT_EQ(r.bottom - r.top, MulDiv(want.height, static_cast<int>(dpi), 96));
  const RECT& work = info.rcWork;
  // One pixel of tolerance allows for the halving of odd sums.
  EXPECT_NEAR((r.left + r.right) / 2, (work.left + work.right) / 2, 1);
  EXPECT_NEAR((r.top + r.bottom) / 2, (work.top + work.bottom) / 2, 1);

  // The minimum size scales with the screen.
  MINMAXINFO limits{};
  // SendMessageW waits until the window's own thread has handled the message, so limits is filled
  // in when it returns.
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, MulDiv(kWindowMinWidth, static_cast<int>(dpi), 96));
  EXPECT_EQ(limits.ptMinTrackSize.y, MulDiv(kWindowMinHeight, static_cast<int>(dpi), 96));

  // The web view fills the client area, on the page's background, with its profile under the user's
  // local application data.
  RECT client;
  // A client rectangle starts at 0,0, so its right and bottom are the width and height to look for
  // in the recorded bounds.
  GetClientRect(hwnd, &client);
  EXPECT_GE(
      record_.index("put_Bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom)),
      0);
  EXPECT_GE(record_.index("put_DefaultBackgroundColor 255 5 11 20"), 0);
  EXPECT_GE(record_.index("\\TORVAK-Speedtest\\WebView2"), 0);
  EXPECT_GE(record_.index("put_AreDevToolsEnabled 0"), 0);
}

TEST_F(WinShellTest, BridgeIsInstalledBeforeTheEmbeddedPageIsShown) {
  start();
  ASSERT_TRUE(waitDomReady());
  const int script = record_.index("AddScriptToExecuteOnDocumentCreated");
  const int page = record_.index("NavigateToString");
  ASSERT_GE(script, 0);
  ASSERT_GE(page, 0);
  // A script registered this way runs only in documents created afterwards; registered after the
  // navigation, it would miss the page.
  EXPECT_LT(script, page);
  EXPECT_EQ(record_.count("NavigateToString"), 1);

  const auto all = test::fakewebview2::scripts();
  ASSERT_EQ(all.size(), 1u);
  const std::string& scripts = all[0];
  EXPECT_THAT(scripts, HasSubstr("window.chrome.webview"));
  EXPECT_THAT(scripts, ::testing::Not(HasSubstr("window.webkit")));
  EXPECT_THAT(scripts, HasSubstr("\"speedtest.example\""));
}

TEST_F(WinShellTest, PageCallsReachAppAndTheirAnswersComeBack) {
  start();
  ASSERT_TRUE(waitDomReady());
  // The three calls cover the reply's forms: a result, a method without one (empty args), and an
  // unknown method, where ok is false and args begins with a text whose wording is left open.
  EXPECT_THAT(call(1, "Version", "[]"), HasSubstr(R"({"reply":1,"ok":true,"args":["1.4.2"]})"));
  EXPECT_THAT(call(2, "AbortTest", "[]"), HasSubstr(R"({"reply":2,"ok":true,"args":[]})"));
  EXPECT_THAT(call(3, "NoSuchMethod", "[]"), HasSubstr(R"({"reply":3,"ok":false,"args":[")"));

  // The clipboard round trip, in the user's language.
  EXPECT_THAT(call(4, "CopyText", R"(["Měření: 93,5 Mb/s ✓"])"),
              HasSubstr(R"({"reply":4,"ok":true,"args":[true]})"));
  EXPECT_EQ(clipboardText(), L"Měření: 93,5 Mb/s ✓");
}

TEST_F(WinShellTest, OnlyWebAddressesGoToTheBrowser) {
  start();
  ASSERT_TRUE(waitDomReady());
  const std::vector<std::string> refused = {"file:///C:/Windows/System32/calc.exe", "javascript:alert(1)",
                                            "ms-settings:network", "\\\\server\\share", "mailto:a@b.cz"};
  const std::vector<std::string> opened = {"https://speedtest.example/vysledek/abc", "http://192.168.14.20/"};
  int id = 10;
  // dump() escapes the backslashes of "\\\\server\\share", which would otherwise make the posted
  // message invalid JSON. call() waits for each reply, so the addresses are handled one after
  // another.
  for (const auto& a : refused) call(id++, "OpenURL", Json::array({a}).dump());
  for (const auto& a : opened) call(id++, "OpenURL", Json::array({a}).dump());
  std::lock_guard lk(mu_);
  // Comparing the whole list checks both halves at once: a refused address that got through would
  // be an extra entry, and a lost or reordered web address would differ too.
  EXPECT_EQ(opened_, opened);
}

TEST_F(WinShellTest, EventsArriveInOrderFromAnyThreadAndWaitForThePageBridge) {
  // Emitted while the page is still loading: held until its bridge says it is ready, never lost.
  onLine_ = [&](const std::string& line) {
    if (line.starts_with("NavigateToString")) shell_.emit("early", Json{{"n", 1}});
  };
  start();
  ASSERT_TRUE(waitDomReady());
  constexpr int kThreads = 3, kEach = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (int k = 0; k < kEach; ++k) shell_.emit("progress", Json{{"t", t}, {"k", k}});
    });
  for (auto& s : senders) s.join();
  // Sent after all senders have been joined, so with order kept it comes last: once it is
  // recorded, the 3 * 150 progress events should be in the copy taken below.
  shell_.emit("aborted", std::nullopt);
  ASSERT_GE(record_.waitFor(R"({"event":"aborted","args":[]})"), 0);

  const auto lines = record_.lines();
  int ready = -1, early = -1;
  std::vector<int> next(kThreads, 0);
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const auto& l = lines[i];
    if (ready < 0 && l.find(R"({"ready":true})") != std::string::npos) ready = i;
    if (l.find(R"("event":"early")") != std::string::npos) early = i;
    const auto at = l.find(R"({"event":"progress")");
    if (at == std::string::npos) continue;
    // A recorded line has text before the message, so parsing starts where the JSON begins.
    Json m = Json::parse(l.substr(at));
    const Json& p = m["args"][0];
    const int t = p["t"], k = p["k"];
    EXPECT_EQ(k, next[t]) << "thread " << t << " out of order";
    // Continues from the number received, so a gap is reported once: after 0, 1, 3 the 3 fails
    // against 2, and a following 4 passes. Events missing at the end of a thread's run show up in
    // the comparison of next with kEach.
    next[t] = k + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  ASSERT_GE(ready, 0);
  // This also fails when the early event never arrived, since early is then still -1 and ready is
  // at least 0.
  EXPECT_GT(early, ready);
}

TEST_F(WinShellTest, RefusesNavigationAwayAndNewWindows) {
  start();
  ASSERT_TRUE(waitDomReady());
  EXPECT_EQ(FakeWebView2_Navigate(L"https://example.com/"), S_OK);
  EXPECT_GE(record_.waitFor("NavigationStarting https://example.com/ cancelled"), 0);
  EXPECT_EQ(FakeWebView2_NewWindow(L"https://example.com/popup"), S_OK);
  EXPECT_GE(record_.waitFor("NewWindowRequested https://example.com/popup handled"), 0);
  // The page stays, and its bridge still answers.
  EXPECT_THAT(call(1, "Version", "[]"), HasSubstr("1.4.2"));
}

struct Failure {
  const char* name;
  FakeWebView2Config config;
  const wchar_t* loader;  // instead of the stand-in
  const char* error;
};

class WinShellFailureTest : public WinShellTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(WinShellFailureTest, EndsWithTheShellsErrorAndLeavesNothingBehind) {
  const Failure& f = GetParam();
  // Has to come before start(), which passes hooks_ to the shell.
  if (f.loader) hooks_.loaderPath = f.loader;
  start(&f.config);
  {
    std::unique_lock lk(mu_);
    // The shell must end by itself here. Waiting before finish() matters, because finish() calls
    // quit() and would hide a run() that hangs after the failure.
    ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return ended_; })) << "run() did not return";
  }
  EXPECT_THAT(finish(), HasSubstr(f.error));
  // Read without the lock, which is fine once finish() has joined the window's thread.
  EXPECT_FALSE(domReady_);
  EXPECT_EQ(shell_.window(), nullptr);
}

// Each case makes one step fail and leaves the others at S_OK, so the expected error can be traced
// to that step. The code 0x80070002 is ERROR_FILE_NOT_FOUND (2) wrapped as an HRESULT. The lambda
// at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    All, WinShellFailureTest,
    ::testing::Values(
        Failure{"RuntimeMissing",
                {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK, S_OK},
                nullptr,
                "the WebView2 Runtime is not installed (0x80070002)"},
        Failure{"EnvironmentFails", {S_OK, E_ACCESSDENIED, S_OK}, nullptr, "the web view cannot be started"},
        Failure{"ControllerFails", {S_OK, S_OK, E_OUTOFMEMORY}, nullptr, "the web view cannot be started"},
        Failure{"LoaderMissing",
                {S_OK, S_OK, S_OK},
                L"C:\\nowhere\\WebView2Loader.dll",
                "WebView2Loader.dll cannot be loaded"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvak::shell
