/*
 * Shows the embedded page in a Win32 window through WebView2 and runs the message loop until that
 * window is destroyed. Start-up is a chain of callbacks: run makes the hidden window,
 * createWebView asks for the environment, then comes the controller, then the bridge script, and
 * only then does navigate load the page; the first completed navigation starts domReady. Other
 * threads enter through onGui, which fills queue_ under mu_ and posts kRunQueued. A step that
 * calls fail records the first error for run to return and closes the window. WM_DESTROY shuts the
 * queue, ends waits and releases the web view.
 */
#include "shell/win_shell.h"

#include <WebView2.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "shell/bridge_script.h"
#include "shell/page.h"

namespace torvak::shell {

namespace {

constexpr const wchar_t* kWindowClass = L"TorvakSpeedtestWindow";
constexpr const wchar_t* kTitle = L"TORVAK Speedtest";
constexpr COLORREF kBackground = RGB(5, 11, 20);
// Numbers from WM_APP up are a program's own, so no system message can be mistaken for it. It
// carries no data and only wakes runQueued.
constexpr UINT kRunQueued = WM_APP + 1;
// DWMWA_USE_IMMERSIVE_DARK_MODE; builds of Windows 10 before 20H1 know it as 19.
constexpr DWORD kDarkModeAttribute = 20;
constexpr DWORD kDarkModeAttributeOld = 19;
// NavigateToString refuses larger pages.
constexpr std::size_t kNavigateLimitBytes = 2 * 1024 * 1024;

// Owns one reference to a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}  // takes over a reference
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  // Stores p with a reference of its own.
  void share(T* p) {
    // AddRef comes before reset: if p is the object already held, releasing first could free it.
    if (p) p->AddRef();
    reset(p);
  }
  // For calls that return an object through a pointer. The old reference is dropped first, as the
  // callee overwrites p_ without releasing it.
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A COM callback (a completion or an event handler) around a function. WebView2 calls it on the
// window's thread only.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  Callback(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      // A COM rule: a successful answer carries a reference for the caller, and a refusal sets the
      // pointer to null.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ is gone after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  // A reference, not a copy: the id passed in has to outlive this object, as the IID_ constants
  // used below do.
  const IID& iid_;
  // Starts at 1 for the Com that callback() returns. WebView2 adds its own reference while it
  // keeps the object, so a handler outlives the local variable that made it.
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

// Makes a callback; the caller owns the one reference.
template <class Interface, class... Args, class F>
Com<Interface> callback(const IID& iid, F&& fn) {
  return Com<Interface>(new Callback<Interface, Args...>(iid, std::forward<F>(fn)));
}

std::string hex(HRESULT hr) {
  // Ten characters and the terminator, as in 0x80070002, fit with room to spare.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

// The system's text for an error code, without its line break; the code when there is none.
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast,
  // and the text has to go back through LocalFree. IGNORE_INSERTS leaves marks such as %1 in the
  // text, as there are no arguments to fill them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
    w.pop_back();
  return w.empty() ? hex(static_cast<HRESULT>(code)) : narrow(w);
}

std::string webViewError(HRESULT hr) {
  // The loader's answer when no WebView2 Runtime is installed.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return "the WebView2 Runtime is not installed (" + hex(hr) + ")";
  return "the web view cannot be started: " + systemMessage(static_cast<DWORD>(hr)) + " (" + hex(hr) + ")";
}

// The result keeps its trailing slash, so a file name can follow directly; it is empty when the
// path cannot be read. GetModuleFileNameW returns the buffer's full size when it had to cut the
// path, so only a smaller n counts as complete. Otherwise the buffer doubles, from 260 to 520 and
// so on.
std::wstring programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The web view's profile under the user's local application data: the program's folder may be read-only.
std::wstring userDataFolder() {
  wchar_t* base = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base)) && base)
    out = std::wstring(base) + L"\\TORVAK-Speedtest\\WebView2";
  CoTaskMemFree(base);
  return out;
}

// Falls back to 96 dpi, which is 100 %, so screens() has a divisor other than zero.
UINT dpiOf(HMONITOR monitor) {
  UINT x = 0, y = 0;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) || x == 0) return USER_DEFAULT_SCREEN_DPI;
  return x;
}

UINT windowDpi(HWND hwnd) {
  UINT dpi = GetDpiForWindow(hwnd);
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// From logical pixels to the screen's own: 800 at 144 dpi is 800 * 144 / 96 = 1200. MulDiv rounds
// to the nearest whole number and holds the product in 64 bits.
int scale(int logical, UINT dpi) {
  return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// Made on the first call and shared by later ones, so registering again creates no second brush.
HBRUSH backgroundBrush() {
  static HBRUSH brush = CreateSolidBrush(kBackground);
  return brush;
}

bool registerWindowClass(WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = backgroundBrush();
  // The program's icon is its resource 1.
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.lpfnWndProc = proc;
  // A second run in the same process finds the class already registered, which counts as success.
  return RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

// The web view's objects and the tokens releaseView needs to take the handlers off. Members are
// destroyed in reverse order, so webview goes before controller and environment goes last.
struct WinShell::View {
  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> webview;
  EventRegistrationToken message{}, starting{}, completed{}, newWindow{};
};

WinShell::WinShell() = default;

// Joins the workers while this is still a whole WinShell, because they call its virtual methods
// such as onGui. In the base class's destructor those overrides would already be gone.
WinShell::~WinShell() {
  finish();
}

// Gives the handle that mu_ guards; hwnd_ is written without the lock on the window's thread. Null
// before run has made the window and after it has closed.
HWND WinShell::window() const {
  std::lock_guard lk(mu_);
  return queueWindow_;
}

// Work that arrives before run has set queueWindow_ is dropped as well.
void WinShell::onGui(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (!queueWindow_) return;  // the window has closed: nobody is left to do it
  queue_.push_back(std::move(fn));
  // Posted under the lock, so WM_DESTROY cannot clear queueWindow_ between the check and the post.
  PostMessageW(queueWindow_, kRunQueued, 0, 0);
}

// Runs the work without the lock, since onGuiWait's functions take mu_ themselves. One message may
// run several items: with three queued, the first message runs all three and the other two find
// the queue empty. Work added meanwhile brings its own message.
void WinShell::runQueued() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lk(mu_);
    work.swap(queue_);
  }
  for (auto& fn : work) fn();
}

// Needs valid JSON text, which the page receives as a value and not as a string. Without a web
// view, before controllerCreated or after releaseView, the message is dropped.
void WinShell::deliver(const std::string& message) {
  if (view_ && view_->webview) view_->webview->PostWebMessageAsJson(widen(message).c_str());
}

Error WinShell::run(App& app, const PageFacts& page) {
  begin(app);
  page_ = page;
  uiThread_ = GetCurrentThreadId();

  // WebView2 needs a single-threaded apartment on the window's thread. The result is kept because
  // only a successful call, S_FALSE included, may be matched by CoUninitialize.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (!registerWindowClass(&WinShell::windowProc))
    return Error::make("cannot register the window class: " + systemMessage(GetLastError()));

  // Created hidden at the start size for the primary screen's scale; domReady sizes and shows it.
  const UINT dpi = dpiOf(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  // The last argument reaches windowProc with WM_NCCREATE, so handle already serves messages while
  // this call is running and hwnd_ is still null. The size is that of the whole window, frame and
  // title bar included.
  HWND hwnd = CreateWindowExW(0, kWindowClass, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              scale(kWindowWidth, dpi), scale(kWindowHeight, dpi), nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
  if (!hwnd) {
    // The text is made before CoUninitialize, which may change the last error.
    std::string err = "cannot create the window: " + systemMessage(GetLastError());
    if (SUCCEEDED(com)) CoUninitialize();
    return Error::make(err);
  }
  hwnd_ = hwnd;
  BOOL dark = TRUE;
  if (FAILED(DwmSetWindowAttribute(hwnd, kDarkModeAttribute, &dark, sizeof dark)))
    DwmSetWindowAttribute(hwnd, kDarkModeAttributeOld, &dark, sizeof dark);
  {
    // Opens the queue: from here on onGui accepts work from other threads.
    std::lock_guard lk(mu_);
    queueWindow_ = hwnd;
  }

  // Only starts the chain; the later steps arrive as callbacks through the loop below. A failure
  // here posts WM_CLOSE, which that loop then takes.
  createWebView();

  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  // WM_DESTROY has closed the queue and released the web view.
  finish();
  // The loader stays loaded: the runtime's objects may call into it until the process ends.
  if (SUCCEEDED(com)) CoUninitialize();
  return error_.empty() ? Error() : Error::make(error_);
}

void WinShell::createWebView() {
  const std::wstring path =
      hooks_.loaderPath.empty() ? programFolder() + L"WebView2Loader.dll" : hooks_.loaderPath;
  HMODULE loader = LoadLibraryW(path.c_str());
  if (!loader) return fail("WebView2Loader.dll cannot be loaded: " + systemMessage(GetLastError()));
  using Create = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  // Cast by way of void*, as compilers can warn about a direct cast between unrelated function
  // types.
  auto create = reinterpret_cast<Create>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) return fail("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");

  auto done =
      callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
               ICoreWebView2Environment*>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                          [this](HRESULT result, ICoreWebView2Environment* env) {
                                            environmentCreated(result, env);
                                            return S_OK;
                                          });
  const std::wstring data = userDataFolder();
  // The first null selects the installed runtime and the last one the default options. A failure
  // may come back here at once or later, as the result given to environmentCreated.
  HRESULT hr = create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done.get());
  if (FAILED(hr)) fail(webViewError(hr));
}

void WinShell::environmentCreated(HRESULT result, void* environment) {
  auto* env = static_cast<ICoreWebView2Environment*>(environment);
  // The window can close while the environment is being made; there is then nothing to attach it
  // to.
  if (!hwnd_) return;
  // Success with a null pointer counts as a failure too and is reported as E_UNEXPECTED, so the
  // message still has a code.
  if (FAILED(result) || !env) return fail(webViewError(FAILED(result) ? result : E_UNEXPECTED));
  view_ = std::make_unique<View>();
  // The pointer is only lent for the callback, so View takes a reference of its own.
  view_->environment.share(env);
  auto done =
      callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          [this](HRESULT r, ICoreWebView2Controller* controller) {
            controllerCreated(r, controller);
            return S_OK;
          });
  HRESULT hr = env->CreateCoreWebView2Controller(hwnd_, done.get());
  if (FAILED(hr)) fail(webViewError(hr));
}

// Puts the bounds, settings and handlers in place before any page loads, then starts App and
// installs the bridge, whose completion navigates. The handlers capture this and come off again in
// releaseView.
void WinShell::controllerCreated(HRESULT result, void* controllerPtr) {
  auto* controller = static_cast<ICoreWebView2Controller*>(controllerPtr);
  if (!hwnd_ || !view_) return;
  if (FAILED(result) || !controller) return fail(webViewError(FAILED(result) ? result : E_UNEXPECTED));
  View& v = *view_;
  v.controller.share(controller);
  HRESULT hr = controller->get_CoreWebView2(v.webview.out());
  if (FAILED(hr) || !v.webview) return fail(webViewError(FAILED(hr) ? hr : E_UNEXPECTED));

  // The page's own colour until it has drawn, so the window never flashes white.
  Com<ICoreWebView2Controller2> controller2;
  // An older runtime may lack this interface; the view then keeps its default colour. The first
  // number is the alpha, 255 for opaque, and the others repeat kBackground.
  if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2,
                                           reinterpret_cast<void**>(controller2.out()))))
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 5, 11, 20});
  RECT client;
  GetClientRect(hwnd_, &client);
  // Any WM_SIZE before this found no controller, so the first bounds are set here; later ones come
  // from WM_SIZE.
  controller->put_Bounds(client);

  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(v.webview->get_Settings(settings.out())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    // The page's calls travel as web messages; with this off the bridge would be silent.
    settings->put_IsWebMessageEnabled(TRUE);
  }

  auto onMessage = callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                            ICoreWebView2WebMessageReceivedEventArgs*>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR text = nullptr;
        // The bridge posts strings only; anything else is not ours to answer.
        if (SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) pageMessage(narrow(text));
        CoTaskMemFree(text);
        return S_OK;
      });
  v.webview->add_WebMessageReceived(onMessage.get(), &v.message);

  // Only the embedded page is shown: a link or a script that navigates elsewhere is refused.
  auto onStarting = callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                             ICoreWebView2NavigationStartingEventArgs*>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        // The flag lets one navigation through: navigate sets it and the next line clears it, so
        // whatever the page starts afterwards is cancelled.
        if (!ownNavigation_) return args->put_Cancel(TRUE);
        ownNavigation_ = false;
        // Has to come before the new page's script runs. Later, it could undo that page's ready
        // message and leave events held back.
        pageLoading();
        return S_OK;
      });
  v.webview->add_NavigationStarting(onStarting.get(), &v.starting);

  auto onCompleted = callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                              ICoreWebView2NavigationCompletedEventArgs*>(
      IID_ICoreWebView2NavigationCompletedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        navigationCompleted();
        return S_OK;
      });
  v.webview->add_NavigationCompleted(onCompleted.get(), &v.completed);

  // A request marked as handled with no window supplied opens nothing, which covers window.open
  // and links that ask for a new window.
  auto onNewWindow = callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                              ICoreWebView2NewWindowRequestedEventArgs*>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); });
  v.webview->add_NewWindowRequested(onNewWindow.get(), &v.newWindow);

  // The page may call as soon as its script runs; calls wait until startup has stored the context.
  startApp();

  // The bridge must exist before the page's own script runs: navigate once it is installed.
  auto added = callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [this](HRESULT r, LPCWSTR) {
        if (FAILED(r)) {
          fail("the page's bridge cannot be installed: " + webViewError(r));
          return S_OK;
        }
        navigate();
        return S_OK;
      });
  hr = v.webview->AddScriptToExecuteOnDocumentCreated(widen(bridgeScript(page_, Transport::WebView2)).c_str(),
                                                      added.get());
  // A refusal at once ends here; one that comes later arrives as r in the handler above.
  if (FAILED(hr)) fail("the page's bridge cannot be installed: " + webViewError(hr));
}

void WinShell::navigate() {
  // The window may have closed while the script was being installed.
  if (!view_ || !view_->webview) return;
  const std::wstring page = widen(embeddedPage());
  // Counted as UTF-16, two bytes a unit: an ASCII page of 1.5 MB becomes 3 MB and is refused.
  if (page.size() * sizeof(wchar_t) > kNavigateLimitBytes)
    return fail("the page is larger than the web view takes");
  // Set before the call so that the starting handler finds it, and taken back on failure so that
  // it cannot let some other navigation through.
  ownNavigation_ = true;
  HRESULT hr = view_->webview->NavigateToString(page.c_str());
  if (FAILED(hr)) {
    ownNavigation_ = false;
    fail("the page cannot be shown: " + webViewError(hr));
  }
}

void WinShell::navigationCompleted() {
  // Shown once the first load ends, also when it failed: a window that never appears helps nobody.
  if (domReadySent_) return;
  // Later navigations end here too, even cancelled ones; the flag keeps domReady to one run.
  domReadySent_ = true;
  startDomReady(hooks_.domReady);
}

// The first error is kept, as later ones may only follow from it. run returns it once the loop has
// ended.
void WinShell::fail(const std::string& error) {
  if (error_.empty()) error_ = error;
  closeWindow();
}

// Through the queue, never inside a web view callback that is still running.
void WinShell::closeWindow() {
  // WM_CLOSE goes on to DefWindowProcW, which destroys the window and so brings WM_DESTROY.
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void WinShell::releaseView() {
  if (!view_) return;
  View& v = *view_;
  // The handlers come off before Close, so none of them is called while the view is being taken
  // apart.
  if (v.webview) {
    v.webview->remove_WebMessageReceived(v.message);
    v.webview->remove_NavigationStarting(v.starting);
    v.webview->remove_NavigationCompleted(v.completed);
    v.webview->remove_NewWindowRequested(v.newWindow);
  }
  // Close ends the web view now; releasing references alone would leave that to whoever holds the
  // last one.
  if (v.controller) v.controller->Close();
  view_.reset();
}

LRESULT CALLBACK WinShell::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    // Stored with the window so that later messages find their object. WM_NCCREATE itself still
    // goes through handle to DefWindowProcW, whose TRUE lets the creation continue.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // WM_GETMINMAXINFO can arrive before WM_NCCREATE, when no object is stored yet.
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT WinShell::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRunQueued:
      runQueued();
      return 0;
    case WM_SIZE:
      if (view_ && view_->controller) {
        RECT client;
        GetClientRect(hwnd, &client);
        view_->controller->put_Bounds(client);
      }
      return 0;
    case WM_MOVE:
      // The web view places pop-ups such as drop-down lists by the window's position and has to be
      // told of a move.
      if (view_ && view_->controller) view_->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      const UINT dpi = windowDpi(hwnd);
      // Only the minimum is changed; Windows has already filled in the other limits. The size is
      // worked out for the window's present screen at each request.
      info->ptMinTrackSize.x = scale(kWindowMinWidth, dpi);
      info->ptMinTrackSize.y = scale(kWindowMinHeight, dpi);
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a screen of another scale: take the size Windows suggests for it.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      // The change of size brings WM_SIZE, which fits the web view to it.
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    // The order counts. The queue shuts first, so nothing new gets in; markClosing then wakes
    // threads in onGuiWait whose work was just dropped. The view is released while its parent
    // window still exists, and the cleared hwnd_ stops callbacks that come late.
    case WM_DESTROY: {
      {
        // The lock ends with this inner block because markClosing takes mu_ itself and the mutex
        // is not recursive.
        std::lock_guard lk(mu_);
        queueWindow_ = nullptr;
        queue_.clear();
      }
      markClosing();
      releaseView();
      hwnd_ = nullptr;
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void WinShell::emit(const std::string& name, const std::optional<Json>& payload) {
  queueEvent(name, payload);
}

void WinShell::openURL(const std::string& address) {
  if (!isWebAddress(address)) return;  // refused: only web addresses go to the browser
  if (hooks_.opened) return hooks_.opened(address);
  // ShellExecute may take its time and wants an apartment of its own.
  spawn([address] {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellExecuteW(nullptr, L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
  });
}

// Waits for the window's thread and answers false when the clipboard stays busy, when a step fails
// or when the window closes first.
bool WinShell::copyText(const std::string& text) {
  auto ok = onGuiWait<bool>([this, text] {
    if (!hwnd_) return false;
    // Another program may hold the clipboard for a moment.
    bool open = false;
    // Ten tries with 20 ms after each failed one, so the window's thread is held for about 200 ms
    // at worst.
    for (int i = 0; i < 10 && !(open = OpenClipboard(hwnd_)); ++i) Sleep(20);
    if (!open) return false;
    const std::wstring w = widen(text);
    bool set = false;
    // Emptying also makes this window the clipboard's owner, which has to happen before data is
    // set.
    if (EmptyClipboard()) {
      // The clipboard takes movable memory only. The extra unit is for the terminating zero: "abc"
      // needs 4 units, 8 bytes.
      HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
      if (void* p = mem ? GlobalLock(mem) : nullptr) {
        std::copy(w.c_str(), w.c_str() + w.size() + 1, static_cast<wchar_t*>(p));
        GlobalUnlock(mem);
        set = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
      }
      if (!set && mem) GlobalFree(mem);  // the clipboard owns it only once set
    }
    CloseClipboard();
    return set;
  });
  return ok.value_or(false);
}

void WinShell::quit() {
  onGui([this] { closeWindow(); });
}

// Lists the screens in logical pixels and marks the one the window is on, or the nearest one when
// it is on none.
std::optional<std::vector<Screen>> WinShell::screens() {
  using List = std::optional<std::vector<Screen>>;
  auto list = onGuiWait<List>([this]() -> List {
    if (!hwnd_) return std::nullopt;
    struct Walk {
      HMONITOR current;
      std::vector<Screen> out;
    } walk{MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), {}};
    // It captures nothing, so it converts to the plain function pointer Windows wants; the Walk
    // comes in through the LPARAM.
    auto each = [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
      auto* w = reinterpret_cast<Walk*>(data);
      MONITORINFO info{};
      info.cbSize = sizeof info;
      // TRUE goes on to the next screen, so one that cannot be read is merely left out.
      if (!GetMonitorInfoW(m, &info)) return TRUE;
      // Logical pixels: the size rules are written for a screen at 100 %.
      const UINT dpi = dpiOf(m);
      // The reverse of scale: 2560 pixels at 144 dpi are 2560 * 96 / 144, rounded to 1707.
      const int width =
          MulDiv(info.rcMonitor.right - info.rcMonitor.left, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi));
      const int height =
          MulDiv(info.rcMonitor.bottom - info.rcMonitor.top, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi));
      w->out.push_back({m == w->current, (info.dwFlags & MONITORINFOF_PRIMARY) != 0, width, height});
      return TRUE;
    };
    if (!EnumDisplayMonitors(nullptr, nullptr, each, reinterpret_cast<LPARAM>(&walk))) return std::nullopt;
    return walk.out;
  });
  // The outer nullopt means the window closed before the work ran, the inner one that the screens
  // could not be listed; the caller gets nullopt for both.
  return list.value_or(std::nullopt);
}

// Takes logical pixels for the whole window, frame included, and scales them for the screen it is
// on when the work runs.
void WinShell::setSize(int width, int height) {
  onGui([this, width, height] {
    if (!hwnd_) return;
    const UINT dpi = windowDpi(hwnd_);
    // SWP_NOMOVE makes Windows ignore the position 0, 0.
    SetWindowPos(hwnd_, nullptr, 0, 0, scale(width, dpi), scale(height, dpi),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

// Measures the window when the work runs, so a setSize queued earlier has already taken effect.
void WinShell::centre() {
  onGui([this] {
    if (!hwnd_) return;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    RECT r;
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &info) ||
        !GetWindowRect(hwnd_, &r))
      return;
    // In the work area, so the taskbar covers nothing; the title bar stays on the screen.
    const RECT& work = info.rcWork;
    // For a work area from 0 to 1920 and a window of 1000, x is 460. A window of 2120 would give
    // -100, so max holds it at the left edge. work.left is added because a second screen need not
    // start at 0.
    const int x = std::max(work.left, work.left + ((work.right - work.left) - (r.right - r.left)) / 2);
    const int y = std::max(work.top, work.top + ((work.bottom - work.top) - (r.bottom - r.top)) / 2);
    SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

void WinShell::show() {
  onGui([this] {
    if (!hwnd_) return;
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd_);
    // The controller keeps a visibility of its own, apart from the window's.
    if (view_ && view_->controller) view_->controller->put_IsVisible(TRUE);
  });
}

}  // namespace torvak::shell
