// The test side of the stand-in WebView2Loader.dll (fake_webview2.c): what the window's tests use to
// set up the fake, act as the page and read back what the window did. The DLL exports these functions;
// a test program links the DLL's import library, so the loader the window loads from the program's
// folder is the same module, with the same state.
//
// What the fake does (the runtime's behaviour where the window can tell):
// - Completions and events arrive later, never inside the call that caused them: posted to a
//   message-only window the fake makes on the thread that called CreateCoreWebView2EnvironmentWithOptions,
//   so they run in that thread's message loop. That thread must be a single-threaded apartment, else the
//   environment's completion gets RPC_E_CHANGED_MODE (COM in MTA) or CO_E_NOTINITIALIZED and no
//   environment.
// - Every method of every object answers on that thread only; elsewhere it returns RPC_E_WRONG_THREAD,
//   counts the call and records "wrong-thread <method>". AddRef and Release from another thread are
//   counted and recorded, and still done.
// - After the controller's Close, the controller, the web view and its settings answer
//   HRESULT_FROM_WIN32(ERROR_INVALID_STATE) ("closed <method>" in the record); the event handlers have
//   been released. Completions still pending then get that result. Releasing the controller without
//   Close closes it ("Close implicit").
// - NavigateToString refuses text above 2 MiB of UTF-16 with E_INVALIDARG. A navigation (the window's
//   Navigate or NavigateToString, or the page's link) raises NavigationStarting; cancelled there, it ends
//   with NavigationCompleted failed (OPERATION_CANCELED). Otherwise the page loads: if a document-created
//   script is installed and scripts and web messages are enabled, the page posts the string
//   {"ready":true} (the bridge script starting), then NavigationCompleted succeeds. Each step is a message
//   of its own, so the window's answers to "ready" come before NavigationCompleted. A newer navigation
//   ends an unfinished one with NavigationCompleted failed (OPERATION_CANCELED).
// - put_DefaultBackgroundColor refuses an alpha other than 0 or 255 (E_INVALIDARG).
// - Methods the fake does not implement return E_NOTIMPL and record "not-implemented <interface> slot
//   <n>", n counting the interface's methods in WebView2.h from 0 (QueryInterface).
//
// The record, one line per call or event, in order (text in UTF-8; line breaks inside written as \n). An
// event's line comes before what its handlers do, except NavigationStarting's and NewWindowRequested's,
// which come after them, with what the handlers decided:
//   GetAvailableCoreWebView2BrowserVersionString
//   CreateEnvironment <userDataFolder or ->        EnvironmentCompleted 0x<hresult>
//   CreateController                               ControllerCompleted 0x<hresult>
//   put_DefaultBackgroundColor <a> <r> <g> <b>      put_Bounds <left> <top> <right> <bottom>
//   put_IsVisible <0|1>   put_ZoomFactor <f>   put_ParentWindow   NotifyParentWindowPositionChanged
//   MoveFocus <reason>   Close   Close implicit
//   put_<Setting> <0|1>                            (every ICoreWebView2Settings property)
//   add_<Event>   remove_<Event>   remove_<Event> unknown-token
//       (Event: NavigationStarting, NavigationCompleted, WebMessageReceived, NewWindowRequested)
//   AddScriptToExecuteOnDocumentCreated <length>   RemoveScriptToExecuteOnDocumentCreated <id>
//   NavigateToString <length>   NavigateToString <length> too-large   Navigate <uri>
//   ExecuteScript <script>   PostWebMessageAsJson <json>   PostWebMessageAsString <text>
//   NavigationStarting <uri> allowed|cancelled
//   WebMessageReceived <string>   WebMessageReceived (json) <json>   (the page's message, as posted)
//   WebMessageDisabled <string>   WebMessageDisabled (json) <json>   (dropped: IsWebMessageEnabled 0)
//   NavigationCompleted <uri> success|failed <COREWEBVIEW2_WEB_ERROR_STATUS>
//   NewWindowRequested <uri> handled|unhandled
//   AutoClose                                      wrong-thread <method>   closed <method>
// Lengths are in UTF-16 code units.
//
// Runs of the real program (no test code in the process) use two environment variables, read by each call
// of the loader's two functions:
//   TORVAK_FAKE_WEBVIEW2_LOG=<file>  every record line is appended to the file as it happens, after the
//                                    milliseconds since the process started and a space;
//   TORVAK_FAKE_WEBVIEW2_CLOSE=1     once put_IsVisible(TRUE) was called and the controller's top-level
//                                    window is visible, WM_CLOSE is posted to that window ("AutoClose").
#pragma once

#include <stddef.h>
#include <windows.h>

#ifdef FAKE_WEBVIEW2_BUILD
#define FAKE_WEBVIEW2_API
#else
#define FAKE_WEBVIEW2_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeWebView2Config {
  HRESULT createResult;       // CreateCoreWebView2EnvironmentWithOptions returns it (and answers nothing)
                              // when it fails; also GetAvailableCoreWebView2BrowserVersionString's
  HRESULT environmentResult;  // given to the environment's completion (no environment when it fails)
  HRESULT controllerResult;   // given to the controller's completion (no controller when it fails)
} FakeWebView2Config;

typedef void (*FakeWebView2Observer)(void* user, const char* line);

// Forgets the record, the scripts, the wrong-thread count and the observer, and sets the results (NULL:
// all S_OK). The live-object count stays: it counts objects that exist.
FAKE_WEBVIEW2_API void FakeWebView2_Reset(const FakeWebView2Config* config);

// Called with every record line as it is recorded, on the thread that causes it, under the fake's lock:
// it may call the fake's functions but must not wait for another thread that does.
FAKE_WEBVIEW2_API void FakeWebView2_SetObserver(FakeWebView2Observer observer, void* user);

// The record so far, lines ended by \n, NUL-terminated within size (snprintf's way); returns its full
// length.
FAKE_WEBVIEW2_API size_t FakeWebView2_Record(char* buffer, size_t size);

// The scripts given to AddScriptToExecuteOnDocumentCreated so far, in order (UTF-8): their number, and
// script index copied as FakeWebView2_Record copies (returns its length, or (size_t)-1 when there is no
// such script).
FAKE_WEBVIEW2_API size_t FakeWebView2_ScriptCount(void);
FAKE_WEBVIEW2_API size_t FakeWebView2_Script(size_t index, char* buffer, size_t size);

// As the page: window.chrome.webview.postMessage with a string (message) or with an object, as its JSON
// (json; TryGetWebMessageAsString then fails as the runtime's does); following a link to uri; opening a
// window on uri. Each reaches the newest open web view on its thread later. Any thread; E_FAIL when no web
// view is open, E_INVALIDARG for NULL.
FAKE_WEBVIEW2_API HRESULT FakeWebView2_PostWebMessage(const wchar_t* message);
FAKE_WEBVIEW2_API HRESULT FakeWebView2_PostWebMessageJson(const wchar_t* json);
FAKE_WEBVIEW2_API HRESULT FakeWebView2_Navigate(const wchar_t* uri);
FAKE_WEBVIEW2_API HRESULT FakeWebView2_NewWindow(const wchar_t* uri);

// Objects of the fake alive now (environments, controllers, web views, settings, event arguments), and
// calls made on a wrong thread since the last reset.
FAKE_WEBVIEW2_API long FakeWebView2_LiveObjects(void);
FAKE_WEBVIEW2_API long FakeWebView2_WrongThreadCalls(void);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <vector>

namespace torvak::test::fakewebview2 {

inline std::string record() {
  std::string text(FakeWebView2_Record(nullptr, 0), '\0');
  FakeWebView2_Record(text.data(), text.size() + 1);
  return text;
}

inline std::vector<std::string> scripts() {
  std::vector<std::string> all;
  for (size_t i = 0, n = FakeWebView2_ScriptCount(); i < n; ++i) {
    std::string text(FakeWebView2_Script(i, nullptr, 0), '\0');
    FakeWebView2_Script(i, text.data(), text.size() + 1);
    all.push_back(std::move(text));
  }
  return all;
}

}  // namespace torvak::test::fakewebview2
#endif
