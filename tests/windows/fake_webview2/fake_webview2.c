// A stand-in for WebView2Loader.dll for the window's tests under Wine 8, where no WebView2 runtime runs
// (fake_webview2.h says what it does and what it records). Written in C against the SDK's header: the
// objects are its C interfaces, every vtable slot set to a stub answering E_NOTIMPL before the slots the
// window uses are set.
#define COBJMACROS
#define FAKE_WEBVIEW2_BUILD
#include "fake_webview2.h"  // first: it brings <windows.h>

#include <WebView2.h>
#include <objbase.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Lets a program that uses WebView2 run without a browser: it answers the loader's exports, hands
// out environment, controller, web view and settings objects, and keeps a text record of the
// calls. Work that finishes later becomes a Task posted to a message-only window, so handlers run
// from the message loop of the thread that created the environment. A navigation passes through
// start, load and end tasks, matched to its web view by id and navigation number. Tests inject
// page actions through the same queue. State shared between threads sits in g under g.lock, which
// DllMain sets up together with the vtables.
#define WM_FAKE_TASK (WM_APP + 1)
#define CLOSE_TIMER 1
#define E_INVALID_STATE HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

static const size_t kMaxHtmlBytes = 2 * 1024 * 1024;  // the runtime's limit for NavigateToString
static const WCHAR kWindowClass[] = L"TorvakFakeWebView2";
static const WCHAR kBlank[] = L"about:blank";
static const WCHAR kReady[] = L"{\"ready\":true}";  // what the bridge script posts when it starts

// ---- Objects ----------------------------------------------------------------------------------------

typedef struct Object Object;
// The common head of the fake's COM objects. It is the first member of each concrete struct, so
// one address serves as the interface pointer, the Object and the struct, and the casts between
// them need no adjustment.
struct Object {
  const void* lpVtbl;      // first, as in every COM object: the interface pointer is the object's address
  const char* name;        // the interface, for the record
  const IID* const* iids;  // what QueryInterface answers besides IUnknown, NULL-terminated
  // Releases what the object owns, or is NULL when it owns nothing. It must not free the object
  // itself: dropRef does that right after.
  void (*destroy)(Object* self);
  // Set from the creating thread in newObject and compared on calls by onUiThread.
  DWORD thread;  // the window's thread, the only one the object answers on
  HWND window;   // the fake's message window on that thread
  // Starts at 1, and that first reference belongs to the code that called newObject.
  LONG refs;
};

// Indexes both View.handlers and kEventNames, so the two orders must stay the same. EVENT_COUNT
// stays last because it sizes the arrays.
enum { NAVIGATION_STARTING, NAVIGATION_COMPLETED, WEB_MESSAGE_RECEIVED, NEW_WINDOW_REQUESTED, EVENT_COUNT };
static const char* const kEventNames[EVENT_COUNT] = {"NavigationStarting", "NavigationCompleted",
                                                     "WebMessageReceived", "NewWindowRequested"};

// One subscribed handler. The registration holds a reference on it, given back by removeHandler or
// releaseHandlers.
typedef struct Registration {
  IUnknown* handler;
  INT64 token;
} Registration;

typedef struct Handlers {
  Registration* items;
  size_t count;
} Handlers;

// Indexes Settings.values. The SETTING lines below tie each index to a property name.
enum {
  SCRIPT_ENABLED,
  WEB_MESSAGE_ENABLED,
  DEFAULT_SCRIPT_DIALOGS,
  STATUS_BAR,
  DEV_TOOLS,
  CONTEXT_MENUS,
  HOST_OBJECTS,
  ZOOM_CONTROL,
  ERROR_PAGE,
  SETTING_COUNT
};

// The settings object of one web view. The program may keep a reference longer than the view
// lives, so it carries its own closed flag instead of pointing back to the view.
typedef struct Settings {
  Object base;
  BOOL values[SETTING_COUNT];
  BOOL closed;  // guarded by g.lock
} Settings;

typedef struct View View;
// A web view. The controller holds the reference it is created with, tasks find it by id, and the
// program may hold further references.
struct View {
  Object base;
  View* next;  // g.views: the web views alive, newest first
  unsigned id;
  BOOL closed;  // guarded by g.lock
  // Holds one reference, dropped in destroyView.
  Settings* settings;
  Handlers handlers[EVENT_COUNT];
  unsigned* scripts;  // ids of the document-created scripts installed
  size_t scriptCount;
  // NULL until a navigation gets past its NavigationStarting handlers; until then about:blank is
  // reported.
  WCHAR* source;
  UINT64 navigation;  // the unfinished navigation, 0 when none
  WCHAR* navigationUri;
};

// The controller owns one reference on its view and closes it, either through Close or when its
// own last reference goes.
typedef struct Controller {
  Object base;
  View* view;
  HWND parent;
  RECT bounds;
  BOOL visible;
  double zoom;
  COREWEBVIEW2_COLOR background;
  BOOL closed;
  // Set once the close timer has been started, so showing the window again does not start a second
  // one.
  BOOL closeArmed;
} Controller;

typedef struct Environment {
  Object base;
} Environment;

// The arguments live for one raiseEvent call unless a handler keeps a reference. The cancel flag
// carries the handlers' answer back to raiseNavigationStarting.
typedef struct StartingArgs {
  Object base;
  WCHAR* uri;
  UINT64 navigation;
  BOOL cancel;
} StartingArgs;

// Holds plain values and no memory of its own, hence created without a destroy function.
typedef struct CompletedArgs {
  Object base;
  UINT64 navigation;
  BOOL success;
  COREWEBVIEW2_WEB_ERROR_STATUS status;
} CompletedArgs;

typedef struct MessageArgs {
  Object base;
  WCHAR* source;
  WCHAR* message;
  BOOL isJson;  // posted as an object: message is its JSON
} MessageArgs;

// Handlers answer through the handled flag, which raiseNewWindow reads once they have run.
typedef struct NewWindowArgs {
  Object base;
  WCHAR* uri;
  BOOL handled;
} NewWindowArgs;

// ---- State --------------------------------------------------------------------------------------------

static struct {
  CRITICAL_SECTION lock;  // everything below that a test may touch from its own thread
  HINSTANCE module;
  // Subtracted from the current time in writeLog, so the log's times count from the start of the
  // process.
  ULONGLONG processStart;  // FILETIME units
  FakeWebView2Config config;
  // The record's lines joined by newlines, NUL-terminated, NULL until the first line is written.
  char* record;
  size_t recordLength;
  size_t recordCapacity;
  // UTF-8 texts of the scripts added since the last reset, from whichever web view. They are
  // separate from View.scripts, so they survive the view's closing and a script's removal.
  char** scripts;
  size_t scriptCount;
  FakeWebView2Observer observer;
  void* observerUser;
  // INVALID_HANDLE_VALUE while no log file is open.
  HANDLE log;
  BOOL autoClose;
  ATOM windowClass;
  HWND window;  // the message window of the thread that last created an environment
  DWORD windowThread;
  View* views;
  // Objects created and not yet freed, changed with interlocked calls because it is read without
  // the lock.
  volatile LONG live;
  volatile LONG wrongThread;
  volatile LONG64 nextToken;
  volatile LONG64 nextNavigation;
  volatile LONG nextScript;
  volatile LONG nextView;
} g;

// ---- Text ---------------------------------------------------------------------------------------------

static WCHAR* wideCopy(const WCHAR* text) {
  // The extra character is the terminator, which wcslen leaves out.
  size_t size = (wcslen(text) + 1) * sizeof(WCHAR);
  WCHAR* copy = malloc(size);
  if (copy) memcpy(copy, text, size);
  return copy;
}

// Converts in two calls, the first only to learn the size. The length of -1 makes both include the
// terminator. NULL text and a failed conversion give an empty string; NULL comes back only when
// memory runs out. The caller frees the result.
static char* utf8(const WCHAR* text) {
  if (!text) text = L"";
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char* out = malloc(size > 0 ? (size_t)size : 1);
  if (!out) return NULL;
  if (size <= 0 || !WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL)) out[0] = '\0';
  return out;
}

// A string handed to the caller, who frees it with CoTaskMemFree.
static HRESULT taskString(const WCHAR* text, LPWSTR* out) {
  if (!out) return E_POINTER;
  size_t size = (wcslen(text) + 1) * sizeof(WCHAR);
  *out = CoTaskMemAlloc(size);
  if (!*out) return E_OUTOFMEMORY;
  memcpy(*out, text, size);
  return S_OK;
}

// The JSON of a string message, as get_WebMessageAsJson gives it.
static WCHAR* jsonString(const WCHAR* text) {
  WCHAR* out = malloc((wcslen(text) * 6 + 3) * sizeof(WCHAR));
  if (!out) return NULL;
  WCHAR* p = out;
  *p++ = L'"';
  for (; *text; ++text) {
    WCHAR c = *text;
    if (c == L'"' || c == L'\\') {
      *p++ = L'\\';
      *p++ = c;
    } else if (c < 0x20) {
      // The 7 leaves room for six characters and swprintf's own terminator, which the next
      // character written replaces.
      p += swprintf(p, 7, L"\\u%04x", (unsigned)c);
    } else {
      *p++ = c;
    }
  }
  *p++ = L'"';
  *p = L'\0';
  return out;
}

// Copies as much as fits, always terminated when there is a buffer, and returns the full length so
// a caller can tell that text was cut. With length 10 and size 4 it copies three characters and
// returns 10.
static size_t copyOut(const char* text, size_t length, char* buffer, size_t size) {
  if (buffer && size > 0) {
    size_t n = length < size - 1 ? length : size - 1;
    if (n) memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return length;
}

// Adds n bytes and keeps the buffer terminated. When growing fails it returns FALSE and the old
// text stays as it was.
static BOOL append(char** buffer, size_t* length, size_t* capacity, const char* text, size_t n) {
  if (*length + n + 1 > *capacity) {
    // Doubling keeps the number of reallocations low, and adding n makes one step enough for a
    // long text. The first append of 5 bytes allocates 4096 + 5 = 4101.
    size_t grown = (*capacity ? *capacity * 2 : 4096) + n;
    char* bigger = realloc(*buffer, grown);
    if (!bigger) return FALSE;
    *buffer = bigger;
    *capacity = grown;
  }
  memcpy(*buffer + *length, text, n);
  *length += n;
  (*buffer)[*length] = '\0';
  return TRUE;
}

// ---- Record -------------------------------------------------------------------------------------------

static void writeLog(const char* line) {
  // Called by record with g.lock held, which keeps lines of different threads from mixing and
  // g.log from changing meanwhile.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG ticks = ((ULONGLONG)now.dwHighDateTime << 32 | now.dwLowDateTime) - g.processStart;
  // FILETIME counts units of 100 ns, so dividing by 10000 gives milliseconds: 12345678 units are
  // logged as 1234.
  int size = snprintf(NULL, 0, "%llu %s\n", ticks / 10000, line);
  char* text = size > 0 ? malloc((size_t)size + 1) : NULL;
  if (!text) return;
  snprintf(text, (size_t)size + 1, "%llu %s\n", ticks / 10000, line);
  DWORD written;
  WriteFile(g.log, text, (DWORD)size, &written, NULL);  // unbuffered: a crash loses nothing
  free(text);
}

// Formats one line, then under the lock appends it to the record, writes it to the log if one is
// open and passes it to the observer. The observer therefore runs on the recording thread with
// g.lock held, and other threads that record must wait for it. If memory for the line runs out,
// the line is dropped.
static void record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int size = vsnprintf(NULL, 0, format, args);
  va_end(args);
  if (size < 0) return;
  char* text = malloc((size_t)size + 1);
  // One call, one line: line breaks inside scripts and messages are written as \n and \r.
  char* line = malloc((size_t)size * 2 + 1);
  if (!text || !line) {
    free(text);
    free(line);
    return;
  }
  // The measuring pass used up the argument list, so it has to be started again for the real one.
  va_start(args, format);
  vsnprintf(text, (size_t)size + 1, format, args);
  va_end(args);
  // A line break becomes two characters, hence the buffer of twice the size plus the terminator.
  char* p = line;
  for (const char* c = text; *c; ++c) {
    if (*c == '\n' || *c == '\r') {
      *p++ = '\\';
      *p++ = *c == '\n' ? 'n' : 'r';
    } else {
      *p++ = *c;
    }
  }
  *p = '\0';
  EnterCriticalSection(&g.lock);
  append(&g.record, &g.recordLength, &g.recordCapacity, line, strlen(line));
  append(&g.record, &g.recordLength, &g.recordCapacity, "\n", 1);
  if (g.log != INVALID_HANDLE_VALUE) writeLog(line);
  if (g.observer) g.observer(g.observerUser, line);
  LeaveCriticalSection(&g.lock);
  free(text);
  free(line);
}

// "<what> <text>" or "<what> <text> <outcome>", text converted to UTF-8.
static void recordText(const char* what, const WCHAR* text, const char* outcome) {
  // The NULL that utf8 may return must not reach a %s, so it is replaced by an empty string.
  char* converted = utf8(text);
  record("%s %s%s%s", what, converted ? converted : "", outcome ? " " : "", outcome ? outcome : "");
  free(converted);
}

// "Controller_put_Bounds" -> "put_Bounds".
static const char* methodName(const char* function) {
  // Cuts at the first underscore only, because method names contain their own:
  // "View_add_NavigationStarting" gives "add_NavigationStarting".
  const char* name = strchr(function, '_');
  return name ? name + 1 : function;
}

// The runtime's objects belong to the thread that made them.
static BOOL onUiThread(const Object* self, const char* function) {
  // A call from another thread is counted and recorded here; what happens to the call is up to the
  // caller. Methods returning an HRESULT refuse it, while AddRef and Release carry on.
  if (GetCurrentThreadId() == self->thread) return TRUE;
  InterlockedIncrement(&g.wrongThread);
  record("wrong-thread %s", methodName(function));
  return FALSE;
}

// Reads the flag under the lock and records a call made after closing. The lock is released before
// record, and the value is kept in a local.
static BOOL isClosed(const BOOL* closed, const char* function) {
  EnterCriticalSection(&g.lock);
  BOOL value = *closed;
  LeaveCriticalSection(&g.lock);
  if (value) record("closed %s", methodName(function));
  return value;
}

// Both macros return from the method that uses them, so they fit only functions returning HRESULT.
// They need __func__ expanded in the method itself, since its name goes into the record. The
// thread check comes first, so that a call from a wrong thread is refused before the object's
// state is looked at.
#define ANSWER_ON_UI_THREAD(self)                                                \
  do {                                                                           \
    if (!onUiThread((const Object*)(self), __func__)) return RPC_E_WRONG_THREAD; \
  } while (0)
#define ANSWER_WHILE_OPEN(closed)                              \
  do {                                                         \
    if (isClosed(&(closed), __func__)) return E_INVALID_STATE; \
  } while (0)

// ---- Object life --------------------------------------------------------------------------------------

static void* newObject(size_t size, const void* vtable, const char* name, const IID* const* iids,
                       void (*destroy)(Object*), HWND window) {
  // Zeroed memory is what the concrete types rely on: NULL strings, empty handler lists,
  // navigation 0 and flags FALSE need no setting up after this.
  Object* self = calloc(1, size);
  if (!self) return NULL;
  self->lpVtbl = vtable;
  self->name = name;
  self->iids = iids;
  self->destroy = destroy;
  self->thread = GetCurrentThreadId();
  self->window = window;
  self->refs = 1;
  InterlockedIncrement(&g.live);
  return self;
}

static ULONG addRef(Object* self) {
  return (ULONG)InterlockedIncrement(&self->refs);
}

// Destroys the object when the last reference goes. The order matters: destroy still reads the
// struct, so the memory is freed after it, and the live count falls last.
static ULONG dropRef(Object* self) {
  LONG refs = InterlockedDecrement(&self->refs);
  if (refs == 0) {
    if (self->destroy) self->destroy(self);
    free(self);
    InterlockedDecrement(&g.live);
  }
  // The count is taken from the local, since self may be freed by now.
  return (ULONG)refs;
}

// Answers IUnknown and the ids listed for the object. The same pointer serves them all, because a
// listed interface is either the object's own or one whose vtable is the beginning of it.
static HRESULT queryInterface(Object* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = NULL;
  BOOL known = IsEqualIID(iid, &IID_IUnknown);
  for (const IID* const* i = self->iids; !known && *i; ++i) known = IsEqualIID(iid, *i);
  if (!known) return E_NOINTERFACE;
  // The pointer handed out carries its own reference, which the caller releases.
  addRef(self);
  *out = self;
  return S_OK;
}

// Generates the three IUnknown methods for a type. QueryInterface can refuse a wrong thread with
// an error code, but AddRef and Release return only a count, so skipping them there would leave
// the references unbalanced.
#define UNKNOWN_METHODS(Type, Interface)                                                            \
  static HRESULT STDMETHODCALLTYPE Type##_QueryInterface(Interface* self, REFIID iid, void** out) { \
    ANSWER_ON_UI_THREAD(self);                                                                      \
    return queryInterface((Object*)self, iid, out);                                                 \
  }                                                                                                 \
  static ULONG STDMETHODCALLTYPE Type##_AddRef(Interface* self) {                                   \
    onUiThread((const Object*)self, __func__); /* counted, and done all the same */                 \
    return addRef((Object*)self);                                                                   \
  }                                                                                                 \
  static ULONG STDMETHODCALLTYPE Type##_Release(Interface* self) {                                  \
    onUiThread((const Object*)self, __func__);                                                      \
    return dropRef((Object*)self);                                                                  \
  }
// Must come after fillNotImplemented, which overwrites the whole table, the first three slots
// included.
#define SET_UNKNOWN_METHODS(vtable, Type)            \
  do {                                               \
    (vtable).QueryInterface = Type##_QueryInterface; \
    (vtable).AddRef = Type##_AddRef;                 \
    (vtable).Release = Type##_Release;               \
  } while (0)

// Slots the fake leaves out. Each stub knows its slot, for the record. The stubs take only the object,
// which the x64 calling convention allows whatever the slot's signature: the caller passes and removes
// the other arguments.
static HRESULT notImplemented(void* self, int slot) {
  // Builds a name such as "ICoreWebView2 slot 37" from the object's interface name, because a stub
  // knows its position but not the method's name.
  char method[64];
  snprintf(method, sizeof method, "%s slot %d", ((Object*)self)->name, slot);
  if (GetCurrentThreadId() != ((Object*)self)->thread) {
    InterlockedIncrement(&g.wrongThread);
    record("wrong-thread %s", method);
    return RPC_E_WRONG_THREAD;
  }
  record("not-implemented %s", method);
  return E_NOTIMPL;
}

typedef HRESULT(STDMETHODCALLTYPE* NotImplemented)(void* self);
// clang-format off
#define NOT_IMPLEMENTED(row, column)                                         \
  static HRESULT STDMETHODCALLTYPE notImplemented##row##column(void* self) { \
    return notImplemented(self, row * 10 + column);                          \
  }
// Row and column are pasted into the name and multiplied out for the number: row 3, column 7 makes
// notImplemented37, which reports slot 3 * 10 + 7 = 37.
#define NOT_IMPLEMENTED_ROW(row)                                                                  \
  NOT_IMPLEMENTED(row, 0) NOT_IMPLEMENTED(row, 1) NOT_IMPLEMENTED(row, 2) NOT_IMPLEMENTED(row, 3) \
  NOT_IMPLEMENTED(row, 4) NOT_IMPLEMENTED(row, 5) NOT_IMPLEMENTED(row, 6) NOT_IMPLEMENTED(row, 7) \
  NOT_IMPLEMENTED(row, 8) NOT_IMPLEMENTED(row, 9)
// Lists the stubs of a row in column order. The position in kNotImplemented must equal the slot
// number a stub reports, so neither the columns here nor the rows in the table may be reordered.
#define NOT_IMPLEMENTED_NAMES(row)                                                                \
  notImplemented##row##0, notImplemented##row##1, notImplemented##row##2, notImplemented##row##3, \
  notImplemented##row##4, notImplemented##row##5, notImplemented##row##6, notImplemented##row##7, \
  notImplemented##row##8, notImplemented##row##9
// clang-format on
NOT_IMPLEMENTED_ROW(0)
NOT_IMPLEMENTED_ROW(1)
NOT_IMPLEMENTED_ROW(2)
NOT_IMPLEMENTED_ROW(3)
NOT_IMPLEMENTED_ROW(4)
NOT_IMPLEMENTED_ROW(5)
NOT_IMPLEMENTED_ROW(6)
NOT_IMPLEMENTED_ROW(7)
static const NotImplemented kNotImplemented[] = {
    NOT_IMPLEMENTED_NAMES(0), NOT_IMPLEMENTED_NAMES(1), NOT_IMPLEMENTED_NAMES(2), NOT_IMPLEMENTED_NAMES(3),
    NOT_IMPLEMENTED_NAMES(4), NOT_IMPLEMENTED_NAMES(5), NOT_IMPLEMENTED_NAMES(6), NOT_IMPLEMENTED_NAMES(7)};

// Copies the first stubs over the whole vtable, so that slot n gets stub n. The real methods are
// assigned afterwards; a slot nobody assigns then records its use instead of calling through a
// null pointer.
static void fillNotImplemented(void* vtable, size_t size) {
  memcpy(vtable, kNotImplemented, size);
}

// The copy above reads as many bytes as the vtable has. Eight rows of ten give 80 stubs; a longer
// vtable would read past the end of the table and needs another row.
_Static_assert(sizeof(ICoreWebView2Vtbl) <= sizeof kNotImplemented, "a stub for every slot");

// ---- Tasks: everything the runtime does later, run by the message window on the window's thread ------

typedef enum TaskKind {
  // The kinds down to TASK_SCRIPT_EXECUTED report to a completion handler. Those after it act on a
  // web view, and runTask drops them when that view is gone or closed.
  TASK_ENVIRONMENT_CREATED,
  TASK_CONTROLLER_CREATED,
  TASK_SCRIPT_ADDED,
  TASK_SCRIPT_EXECUTED,
  TASK_NAVIGATION_START,  // navigation 0: the page's own, which begins only then
  TASK_PAGE_LOAD,
  TASK_NAVIGATION_END,
  TASK_PAGE_MESSAGE,
  TASK_PAGE_NEW_WINDOW
} TaskKind;

// One piece of postponed work. It owns its text and a reference on its handler, and names its web
// view by id instead of by pointer, so it may outlive the view.
typedef struct Task {
  TaskKind kind;
  IUnknown* handler;  // a completion handler, held until it has run
  // What the completion handler is told. For a controller it may still turn into a failure when
  // the task runs.
  HRESULT result;
  HWND parent;
  unsigned view;
  UINT64 navigation;
  BOOL flag;  // start, load: a document-created script is installed; message: JSON; end: success
  COREWEBVIEW2_WEB_ERROR_STATUS status;
  WCHAR* text;  // uri, message or script id
} Task;

// Returns NULL when memory runs out, and then no reference on the handler has been taken. The text
// is copied, so the caller may free its own at once. Fields not set here stay zero.
static Task* newTask(TaskKind kind, IUnknown* handler, const WCHAR* text) {
  Task* task = calloc(1, sizeof *task);
  if (!task) return NULL;
  task->kind = kind;
  if (text && !(task->text = wideCopy(text))) {
    free(task);
    return NULL;
  }
  task->handler = handler;
  if (handler) IUnknown_AddRef(handler);
  return task;
}

// Accepts NULL, which postPageTask uses once the task has been handed on.
static void freeTask(Task* task) {
  if (!task) return;
  if (task->handler) IUnknown_Release(task->handler);
  free(task->text);
  free(task);
}

// Takes the task over whatever the outcome: runTask frees it after it has run, and it is freed
// here when posting fails. A NULL task is answered as out of memory.
static HRESULT postTask(HWND window, Task* task) {
  if (!task) return E_OUTOFMEMORY;
  if (PostMessageW(window, WM_FAKE_TASK, 0, (LPARAM)task)) return S_OK;
  freeTask(task);
  return E_FAIL;
}

// ---- Events -------------------------------------------------------------------------------------------

static HRESULT addHandler(View* view, int event, IUnknown* handler, EventRegistrationToken* token) {
  // The token is how the caller removes the handler later, so a registration without one is
  // refused.
  if (!handler || !token) return E_INVALIDARG;
  Handlers* list = &view->handlers[event];
  Registration* items = realloc(list->items, (list->count + 1) * sizeof *items);
  if (!items) return E_OUTOFMEMORY;
  // Stored before anything else, because realloc may have moved the list and freed the old block.
  list->items = items;
  IUnknown_AddRef(handler);
  items[list->count].handler = handler;
  // The counter is shared by all events and views and starts by giving 1, so no two registrations
  // have the same token.
  items[list->count].token = token->value = InterlockedIncrement64(&g.nextToken);
  ++list->count;
  record("add_%s", kEventNames[event]);
  return S_OK;
}

static HRESULT removeHandler(View* view, int event, EventRegistrationToken token) {
  Handlers* list = &view->handlers[event];
  for (size_t i = 0; i < list->count; ++i) {
    if (list->items[i].token != token.value) continue;
    IUnknown* handler = list->items[i].handler;
    // The entry leaves the list before its reference is released, as the release may run the
    // program's code, which could come back to this list. Removing index 1 of 3 moves 3 - 1 - 1 =
    // 1 entry down.
    memmove(&list->items[i], &list->items[i + 1], (list->count - i - 1) * sizeof *list->items);
    --list->count;
    record("remove_%s", kEventNames[event]);
    IUnknown_Release(handler);
    return S_OK;
  }
  // An unknown token is no error for the caller, but the record shows it.
  record("remove_%s unknown-token", kEventNames[event]);
  return S_OK;
}

// Empties each list before releasing what was in it, so code run by a release sees no handlers
// left. A second call finds nothing to do; closing and then destroying a view makes two.
static void releaseHandlers(View* view) {
  for (int event = 0; event < EVENT_COUNT; ++event) {
    Handlers* list = &view->handlers[event];
    Registration* items = list->items;
    size_t count = list->count;
    list->items = NULL;
    list->count = 0;
    for (size_t i = 0; i < count; ++i) IUnknown_Release(items[i].handler);
    free(items);
  }
}

// The quiet counterpart of isClosed, for the fake's own checks: it adds no "closed" line, which
// stands for a call the program made too late.
static BOOL viewClosed(View* view) {
  EnterCriticalSection(&g.lock);
  BOOL closed = view->closed;
  LeaveCriticalSection(&g.lock);
  return closed;
}

// Calls the event's handlers with one arguments object, as the runtime does; stops when one closes the
// web view. A handler may add or remove handlers meanwhile: the ones registered at the start are called.
static void raiseEvent(View* view, int event, Object* args) {
  Handlers* list = &view->handlers[event];
  size_t count = list->count;
  if (count == 0) return;
  // Works from a copy of the list, because a handler that adds or removes another changes or moves
  // the original. The references taken here keep a handler alive even if it is removed before its
  // turn.
  IUnknown** handlers = malloc(count * sizeof *handlers);
  if (!handlers) return;
  for (size_t i = 0; i < count; ++i) {
    handlers[i] = list->items[i].handler;
    IUnknown_AddRef(handlers[i]);
  }
  // A handler may drop the program's last reference to the view; this one keeps it valid until the
  // loop and the releases are done.
  addRef(&view->base);
  ICoreWebView2* sender = (ICoreWebView2*)view;
  for (size_t i = 0; i < count && !viewClosed(view); ++i) {
    switch (event) {
      case NAVIGATION_STARTING:
        ICoreWebView2NavigationStartingEventHandler_Invoke(
            (ICoreWebView2NavigationStartingEventHandler*)handlers[i], sender,
            (ICoreWebView2NavigationStartingEventArgs*)args);
        break;
      case NAVIGATION_COMPLETED:
        ICoreWebView2NavigationCompletedEventHandler_Invoke(
            (ICoreWebView2NavigationCompletedEventHandler*)handlers[i], sender,
            (ICoreWebView2NavigationCompletedEventArgs*)args);
        break;
      case WEB_MESSAGE_RECEIVED:
        ICoreWebView2WebMessageReceivedEventHandler_Invoke(
            (ICoreWebView2WebMessageReceivedEventHandler*)handlers[i], sender,
            (ICoreWebView2WebMessageReceivedEventArgs*)args);
        break;
      default:
        ICoreWebView2NewWindowRequestedEventHandler_Invoke(
            (ICoreWebView2NewWindowRequestedEventHandler*)handlers[i], sender,
            (ICoreWebView2NewWindowRequestedEventArgs*)args);
        break;
    }
  }
  for (size_t i = 0; i < count; ++i) IUnknown_Release(handlers[i]);
  free(handlers);
  dropRef(&view->base);
}

static ICoreWebView2NavigationStartingEventArgsVtbl startingVtbl;
static ICoreWebView2NavigationCompletedEventArgsVtbl completedVtbl;
static ICoreWebView2WebMessageReceivedEventArgsVtbl messageVtbl;
static ICoreWebView2NewWindowRequestedEventArgsVtbl newWindowVtbl;
static const IID* const kStartingIids[] = {&IID_ICoreWebView2NavigationStartingEventArgs, NULL};
static const IID* const kCompletedIids[] = {&IID_ICoreWebView2NavigationCompletedEventArgs, NULL};
static const IID* const kMessageIids[] = {&IID_ICoreWebView2WebMessageReceivedEventArgs, NULL};
static const IID* const kNewWindowIids[] = {&IID_ICoreWebView2NewWindowRequestedEventArgs, NULL};

static void destroyStartingArgs(Object* self) {
  free(((StartingArgs*)self)->uri);
}

static void destroyMessageArgs(Object* self) {
  free(((MessageArgs*)self)->source);
  free(((MessageArgs*)self)->message);
}

static void destroyNewWindowArgs(Object* self) {
  free(((NewWindowArgs*)self)->uri);
}

// TRUE when a handler cancelled the navigation.
static BOOL raiseNavigationStarting(View* view, const WCHAR* uri, UINT64 navigation) {
  StartingArgs* args = newObject(sizeof *args, &startingVtbl, "ICoreWebView2NavigationStartingEventArgs",
                                 kStartingIids, destroyStartingArgs, view->base.window);
  // Without memory for the arguments no handler is asked, and the navigation goes on as allowed.
  if (!args) return FALSE;
  args->uri = wideCopy(uri);
  args->navigation = navigation;
  raiseEvent(view, NAVIGATION_STARTING, &args->base);
  // Read after all the handlers have run and before the reference is dropped, which may free the
  // arguments.
  BOOL cancel = args->cancel;
  dropRef(&args->base);
  // Recorded after the handlers, since the outcome is known only then. Lines they record
  // themselves therefore stand before this one.
  recordText("NavigationStarting", uri, cancel ? "cancelled" : "allowed");
  return cancel;
}

static void raiseNavigationCompleted(View* view, const WCHAR* uri, UINT64 navigation, BOOL success,
                                     COREWEBVIEW2_WEB_ERROR_STATUS status) {
  CompletedArgs* args = newObject(sizeof *args, &completedVtbl, "ICoreWebView2NavigationCompletedEventArgs",
                                  kCompletedIids, NULL, view->base.window);
  if (!args) return;
  args->navigation = navigation;
  args->success = success;
  args->status = status;
  char outcome[32];
  snprintf(outcome, sizeof outcome, success ? "success" : "failed %d", (int)status);
  // Unlike NavigationStarting, recorded before the handlers run, as the outcome is already fixed.
  recordText("NavigationCompleted", uri, outcome);
  raiseEvent(view, NAVIGATION_COMPLETED, &args->base);
  dropRef(&args->base);
}

static void raiseWebMessage(View* view, const WCHAR* message, BOOL isJson) {
  // Without web messages the page has no window.chrome.webview.postMessage.
  BOOL enabled = view->settings->values[WEB_MESSAGE_ENABLED];
  if (isJson)
    recordText(enabled ? "WebMessageReceived (json)" : "WebMessageDisabled (json)", message, NULL);
  else
    recordText(enabled ? "WebMessageReceived" : "WebMessageDisabled", message, NULL);
  // The attempt is still recorded, under its own name, so a test can tell a blocked message from
  // one never sent.
  if (!enabled) return;
  MessageArgs* args = newObject(sizeof *args, &messageVtbl, "ICoreWebView2WebMessageReceivedEventArgs",
                                kMessageIids, destroyMessageArgs, view->base.window);
  if (!args) return;
  // The page's address goes with the message, so a handler can check who sent it.
  args->source = wideCopy(view->source ? view->source : kBlank);
  args->message = wideCopy(message);
  args->isJson = isJson;
  raiseEvent(view, WEB_MESSAGE_RECEIVED, &args->base);
  dropRef(&args->base);
}

static void raiseNewWindow(View* view, const WCHAR* uri) {
  NewWindowArgs* args = newObject(sizeof *args, &newWindowVtbl, "ICoreWebView2NewWindowRequestedEventArgs",
                                  kNewWindowIids, destroyNewWindowArgs, view->base.window);
  if (!args) return;
  args->uri = wideCopy(uri);
  raiseEvent(view, NEW_WINDOW_REQUESTED, &args->base);
  BOOL handled = args->handled;
  dropRef(&args->base);
  // The answer is only recorded. No window is opened in either case.
  recordText("NewWindowRequested", uri, handled ? "handled" : "unhandled");
}

// ---- Navigation ---------------------------------------------------------------------------------------

static HRESULT postNavigationEnd(View* view, UINT64 navigation, const WCHAR* uri, BOOL success,
                                 COREWEBVIEW2_WEB_ERROR_STATUS status) {
  // The end is posted, not raised at once, so NavigationCompleted never runs inside the call or
  // handler that caused it.
  Task* task = newTask(TASK_NAVIGATION_END, NULL, uri);
  if (!task) return E_OUTOFMEMORY;
  task->view = view->id;
  task->navigation = navigation;
  task->flag = success;
  task->status = status;
  return postTask(view->base.window, task);
}

// A newer navigation ends the unfinished one.
static UINT64 beginNavigation(View* view, const WCHAR* uri) {
  // The old end is queued before the caller queues the new start. With navigation 1 unfinished,
  // the new one becomes 2 and the end of 1, marked as cancelled, is reported first. The old
  // address is copied into that task before it is freed below.
  if (view->navigation)
    postNavigationEnd(view, view->navigation, view->navigationUri, FALSE,
                      COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  free(view->navigationUri);
  view->navigationUri = wideCopy(uri);
  // Numbers begin at 1, which leaves 0 free to mean no navigation.
  view->navigation = (UINT64)InterlockedIncrement64(&g.nextNavigation);
  return view->navigation;
}

static HRESULT navigate(View* view, const WCHAR* uri) {
  Task* task = newTask(TASK_NAVIGATION_START, NULL, uri);
  if (!task) return E_OUTOFMEMORY;
  task->view = view->id;
  task->navigation = beginNavigation(view, uri);
  // Decided when the program navigates: a script added after this call does not count for this
  // page.
  task->flag = view->scriptCount > 0;
  return postTask(view->base.window, task);
}

// Asks the NavigationStarting handlers and, if none cancels, makes the address the view's source
// and queues the load. The source is left alone on a cancelled navigation.
static void startNavigation(View* view, Task* task) {
  if (task->navigation == 0) {
    // A navigation by the page gets its number here, on the view's thread, so the posting thread
    // never touches the view's navigation fields.
    task->navigation = beginNavigation(view, task->text);
    task->flag = view->scriptCount > 0;
  }
  if (task->navigation != view->navigation) return;  // ended by a newer one
  BOOL cancel = raiseNavigationStarting(view, task->text, task->navigation);
  // A handler may have closed the view or started another navigation. In the second case
  // beginNavigation has already queued the end of this one, so queuing another would report it
  // twice.
  if (viewClosed(view) || task->navigation != view->navigation) return;
  if (cancel) {
    postNavigationEnd(view, task->navigation, task->text, FALSE,
                      COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
    // Nothing is unfinished now; otherwise the next navigation would end this one a second time.
    view->navigation = 0;
    return;
  }
  free(view->source);
  view->source = wideCopy(task->text);
  Task* load = newTask(TASK_PAGE_LOAD, NULL, task->text);
  if (!load) return;
  load->view = view->id;
  load->navigation = task->navigation;
  load->flag = task->flag;
  postTask(view->base.window, load);
}

// The new document runs the document-created scripts: the bridge posts that it is ready.
static void loadPage(View* view, Task* task) {
  if (task->navigation != view->navigation) return;
  // The message is posted as a string whose text is JSON, not as an object, so handlers get it
  // from TryGetWebMessageAsString.
  if (task->flag && view->settings->values[SCRIPT_ENABLED]) raiseWebMessage(view, kReady, FALSE);
  // Checked again because the message handler may have navigated elsewhere or closed the view.
  if (viewClosed(view) || task->navigation != view->navigation) return;
  view->navigation = 0;  // loaded: a newer navigation no longer ends this one
  postNavigationEnd(view, task->navigation, task->text, TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
}

static void endNavigation(View* view, Task* task) {
  // The end of an older navigation must not clear a newer one: the end of 1 arriving while 2 is
  // under way leaves the number at 2.
  if (task->navigation == view->navigation) view->navigation = 0;
  raiseNavigationCompleted(view, task->text, task->navigation, task->flag, task->status);
}

// ---- Settings -----------------------------------------------------------------------------------------

static ICoreWebView2SettingsVtbl settingsVtbl;
// The NULL at the end stops the loop in queryInterface, here and in the other lists of ids.
static const IID* const kSettingsIids[] = {&IID_ICoreWebView2Settings, NULL};

UNKNOWN_METHODS(Settings, ICoreWebView2Settings)

#define SETTING(Name, index)                                                                       \
  static HRESULT STDMETHODCALLTYPE Settings_get_##Name(ICoreWebView2Settings* self, BOOL* value) { \
    ANSWER_ON_UI_THREAD(self);                                                                     \
    ANSWER_WHILE_OPEN(((Settings*)self)->closed);                                                  \
    if (!value) return E_POINTER;                                                                  \
    *value = ((Settings*)self)->values[index];                                                     \
    return S_OK;                                                                                   \
  }                                                                                                \
  static HRESULT STDMETHODCALLTYPE Settings_put_##Name(ICoreWebView2Settings* self, BOOL value) {  \
    ANSWER_ON_UI_THREAD(self);                                                                     \
    ANSWER_WHILE_OPEN(((Settings*)self)->closed);                                                  \
    record("put_" #Name " %d", (int)value);                                                        \
    ((Settings*)self)->values[index] = value != FALSE;                                             \
    return S_OK;                                                                                   \
  }
#define SET_SETTING(Name)                          \
  do {                                             \
    settingsVtbl.get_##Name = Settings_get_##Name; \
    settingsVtbl.put_##Name = Settings_put_##Name; \
  } while (0)

SETTING(IsScriptEnabled, SCRIPT_ENABLED)
SETTING(IsWebMessageEnabled, WEB_MESSAGE_ENABLED)
SETTING(AreDefaultScriptDialogsEnabled, DEFAULT_SCRIPT_DIALOGS)
SETTING(IsStatusBarEnabled, STATUS_BAR)
SETTING(AreDevToolsEnabled, DEV_TOOLS)
SETTING(AreDefaultContextMenusEnabled, CONTEXT_MENUS)
SETTING(AreHostObjectsAllowed, HOST_OBJECTS)
SETTING(IsZoomControlEnabled, ZOOM_CONTROL)
SETTING(IsBuiltInErrorPageEnabled, ERROR_PAGE)

// ---- The web view -------------------------------------------------------------------------------------

static ICoreWebView2Vtbl viewVtbl;
static const IID* const kViewIids[] = {&IID_ICoreWebView2, NULL};

UNKNOWN_METHODS(View, ICoreWebView2)

static void closeView(View* view) {
  // The flags change together under the lock, because postPageTask reads the view's from a test's
  // thread. The lock is released before the handlers are, so the program's code does not run under
  // it.
  EnterCriticalSection(&g.lock);
  view->closed = TRUE;
  view->settings->closed = TRUE;
  LeaveCriticalSection(&g.lock);
  // Load and end tasks still queued for this view are ignored, as openView no longer returns it.
  view->navigation = 0;
  view->scriptCount = 0;
  releaseHandlers(view);
}

static void destroyView(Object* self) {
  View* view = (View*)self;
  EnterCriticalSection(&g.lock);
  // Unlinked under the lock before anything is freed, so a test's thread walking the list cannot
  // meet a view that is half gone. Following the address of the link avoids a special case for the
  // first view.
  for (View** p = &g.views; *p; p = &(*p)->next) {
    if (*p == view) {
      *p = view->next;
      break;
    }
  }
  LeaveCriticalSection(&g.lock);
  releaseHandlers(view);
  free(view->scripts);
  free(view->source);
  free(view->navigationUri);
  // The settings live on if the program still holds them. They were marked closed with the view,
  // so their methods then answer E_INVALID_STATE.
  dropRef(&view->settings->base);
}

static View* newView(HWND window) {
  View* view = newObject(sizeof *view, &viewVtbl, "ICoreWebView2", kViewIids, destroyView, window);
  if (!view) return NULL;
  view->settings =
      newObject(sizeof(Settings), &settingsVtbl, "ICoreWebView2Settings", kSettingsIids, NULL, window);
  if (!view->settings) {
    // Freed by hand, because destroyView would go through the missing settings. The live count is
    // corrected here for the same reason, as dropRef is not used.
    free(view);
    InterlockedDecrement(&g.live);
    return NULL;
  }
  for (int i = 0; i < SETTING_COUNT; ++i) view->settings->values[i] = TRUE;  // the runtime's defaults
  view->id = (unsigned)InterlockedIncrement(&g.nextView);
  // Put on the list last, so other threads see only a finished view. Being added at the front
  // makes the newest view the first that postPageTask finds.
  EnterCriticalSection(&g.lock);
  view->next = g.views;
  g.views = view;
  LeaveCriticalSection(&g.lock);
  return view;
}

// The web view of a task, NULL when it is gone or closed.
static View* openView(unsigned id) {
  // The pointer is returned without a reference. Views are released on the window's thread, where
  // the tasks run too, so it holds until the program's code is called; runTask takes a reference
  // before that.
  EnterCriticalSection(&g.lock);
  View* view = g.views;
  while (view && view->id != id) view = view->next;
  if (view && view->closed) view = NULL;
  LeaveCriticalSection(&g.lock);
  return view;
}

static HRESULT STDMETHODCALLTYPE View_get_Settings(ICoreWebView2* self, ICoreWebView2Settings** settings) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  if (!settings) return E_POINTER;
  Settings* own = ((View*)self)->settings;
  // The caller gets a reference of its own and must release it.
  addRef(&own->base);
  *settings = (ICoreWebView2Settings*)own;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE View_get_Source(ICoreWebView2* self, LPWSTR* uri) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  View* view = (View*)self;
  return taskString(view->source ? view->source : kBlank, uri);
}

static HRESULT STDMETHODCALLTYPE View_Navigate(ICoreWebView2* self, LPCWSTR uri) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  if (!uri) return E_INVALIDARG;
  recordText("Navigate", uri, NULL);
  return navigate((View*)self, uri);
}

static HRESULT STDMETHODCALLTYPE View_NavigateToString(ICoreWebView2* self, LPCWSTR html) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  if (!html) return E_INVALIDARG;
  size_t length = wcslen(html);
  // The limit is in bytes and a WCHAR has two: 2 * 1024 * 1024 / 2 = 1048576 characters pass, one
  // more is refused.
  if (length * sizeof(WCHAR) > kMaxHtmlBytes) {
    record("NavigateToString %zu too-large", length);
    return E_INVALIDARG;
  }
  record("NavigateToString %zu", length);
  // The markup is not kept or parsed; only its length is in the record. To the handlers it is a
  // navigation to about:blank.
  return navigate((View*)self, kBlank);
}

// Generates the add and remove methods of one event. The handler is stored as IUnknown, and
// raiseEvent casts it back by the event's index, so index and handler type given here must belong
// together.
#define EVENT(Name, event, Handler)                                                                        \
  static HRESULT STDMETHODCALLTYPE View_add_##Name(ICoreWebView2* self, Handler* handler,                  \
                                                   EventRegistrationToken* token) {                        \
    ANSWER_ON_UI_THREAD(self);                                                                             \
    ANSWER_WHILE_OPEN(((View*)self)->closed);                                                              \
    return addHandler((View*)self, event, (IUnknown*)handler, token);                                      \
  }                                                                                                        \
  static HRESULT STDMETHODCALLTYPE View_remove_##Name(ICoreWebView2* self, EventRegistrationToken token) { \
    ANSWER_ON_UI_THREAD(self);                                                                             \
    ANSWER_WHILE_OPEN(((View*)self)->closed);                                                              \
    return removeHandler((View*)self, event, token);                                                       \
  }
// The macro above only defines the methods; without this one the slots keep their stubs.
#define SET_EVENT(Name)                          \
  do {                                           \
    viewVtbl.add_##Name = View_add_##Name;       \
    viewVtbl.remove_##Name = View_remove_##Name; \
  } while (0)

EVENT(NavigationStarting, NAVIGATION_STARTING, ICoreWebView2NavigationStartingEventHandler)
EVENT(NavigationCompleted, NAVIGATION_COMPLETED, ICoreWebView2NavigationCompletedEventHandler)
EVENT(WebMessageReceived, WEB_MESSAGE_RECEIVED, ICoreWebView2WebMessageReceivedEventHandler)
EVENT(NewWindowRequested, NEW_WINDOW_REQUESTED, ICoreWebView2NewWindowRequestedEventHandler)

static HRESULT STDMETHODCALLTYPE View_AddScriptToExecuteOnDocumentCreated(
    ICoreWebView2* self, LPCWSTR script,
    ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  if (!script) return E_INVALIDARG;
  View* view = (View*)self;
  record("AddScriptToExecuteOnDocumentCreated %zu", wcslen(script));
  // Both lists get their new room before anything is added, so a failure leaves the counts as they
  // were.
  unsigned* scripts = realloc(view->scripts, (view->scriptCount + 1) * sizeof *scripts);
  char* text = utf8(script);
  char** all = NULL;
  EnterCriticalSection(&g.lock);
  if (scripts && text) all = realloc(g.scripts, (g.scriptCount + 1) * sizeof *all);
  if (all) {
    // From here the list owns the text, and FakeWebView2_Reset frees it.
    g.scripts = all;
    g.scripts[g.scriptCount++] = text;
  }
  LeaveCriticalSection(&g.lock);
  // Kept even if a later step failed, because a successful realloc has already freed the old
  // block.
  if (scripts) view->scripts = scripts;
  if (!all) {
    free(text);
    return E_OUTOFMEMORY;
  }
  unsigned id = (unsigned)InterlockedIncrement(&g.nextScript);
  view->scripts[view->scriptCount++] = id;
  // Room for ten digits, the longest a 32-bit number gets, and the terminator.
  WCHAR idText[16];
  swprintf(idText, 16, L"%u", id);
  // The id reaches the program only through the handler, later. A NULL handler is accepted;
  // runTask then skips the call.
  Task* task = newTask(TASK_SCRIPT_ADDED, (IUnknown*)handler, idText);
  if (!task) return E_OUTOFMEMORY;
  task->view = view->id;
  return postTask(view->base.window, task);
}

static HRESULT STDMETHODCALLTYPE View_RemoveScriptToExecuteOnDocumentCreated(ICoreWebView2* self,
                                                                             LPCWSTR id) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  if (!id) return E_INVALIDARG;
  View* view = (View*)self;
  recordText("RemoveScriptToExecuteOnDocumentCreated", id, NULL);
  // The ids handed out are decimal numbers, so this reverses the formatting in
  // AddScriptToExecuteOnDocumentCreated. An id not on this view's list changes nothing and still
  // answers S_OK.
  unsigned value = (unsigned)wcstoul(id, NULL, 10);
  for (size_t i = 0; i < view->scriptCount; ++i) {
    if (view->scripts[i] != value) continue;
    memmove(&view->scripts[i], &view->scripts[i + 1], (view->scriptCount - i - 1) * sizeof *view->scripts);
    --view->scriptCount;
    break;
  }
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE View_ExecuteScript(ICoreWebView2* self, LPCWSTR script,
                                                    ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  if (!script) return E_INVALIDARG;
  recordText("ExecuteScript", script, NULL);
  // The script is not run, so without a handler there is nothing left to do after recording it.
  if (!handler) return S_OK;
  Task* task = newTask(TASK_SCRIPT_EXECUTED, (IUnknown*)handler, NULL);
  if (!task) return E_OUTOFMEMORY;
  task->view = ((View*)self)->id;
  return postTask(((View*)self)->base.window, task);
}

static HRESULT STDMETHODCALLTYPE View_PostWebMessageAsJson(ICoreWebView2* self, LPCWSTR json) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  if (!json) return E_INVALIDARG;
  // There is no page to deliver to; the record is where a test finds the message.
  recordText("PostWebMessageAsJson", json, NULL);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE View_PostWebMessageAsString(ICoreWebView2* self, LPCWSTR text) {
  ANSWER_ON_UI_THREAD(self);
  ANSWER_WHILE_OPEN(((View*)self)->closed);
  if (!text) return E_INVALIDARG;
  recordText("PostWebMessageAsString", text, NULL);
  return S_OK;
}

// ---- The controller -----------------------------------------------------------------------------------

static ICoreWebView2Controller2Vtbl controllerVtbl;
// The second interface extends the first, so one vtable and one pointer answer both ids.
static const IID* const kControllerIids[] = {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                                             NULL};

UNKNOWN_METHODS(Controller, ICoreWebView2Controller2)

static void closeController(Controller* controller) {
  controller->closed = TRUE;
  // The timer belongs to the message window, which outlives the controller, and would go on firing
  // for a parent that may be gone.
  if (controller->closeArmed) KillTimer(controller->base.window, CLOSE_TIMER);
  closeView(controller->view);
}

static void destroyController(Object* self) {
  Controller* controller = (Controller*)self;
  if (!controller->closed) {
    // Told apart in the record from a call to Close, so a test can see that the program released
    // the controller without closing it.
    record("Close implicit");
    closeController(controller);
  }
  // Only the controller's own reference: a view the program still holds stays allocated but
  // closed.
  dropRef(&controller->view->base);
}

// Starts a controller method: checks the thread, declares the local controller for the rest of the
// body, and refuses when closed. Since it declares a variable, it can stand only once in a
// function and not as the body of an if.
#define CONTROLLER_METHOD_START(self)         \
  ANSWER_ON_UI_THREAD(self);                  \
  Controller* controller = (Controller*)self; \
  ANSWER_WHILE_OPEN(controller->closed)

static HRESULT STDMETHODCALLTYPE Controller_get_IsVisible(ICoreWebView2Controller2* self, BOOL* visible) {
  CONTROLLER_METHOD_START(self);
  if (!visible) return E_POINTER;
  *visible = controller->visible;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_put_IsVisible(ICoreWebView2Controller2* self, BOOL visible) {
  CONTROLLER_METHOD_START(self);
  record("put_IsVisible %d", (int)visible);
  controller->visible = visible != FALSE;
  EnterCriticalSection(&g.lock);
  BOOL autoClose = g.autoClose;
  LeaveCriticalSection(&g.lock);
  // A run of the real program ends itself once its window shows.
  if (visible && autoClose && !controller->closeArmed) {
    controller->closeArmed = TRUE;
    // Checked every 20 ms, because the window may not be visible yet when the controller is told
    // to be.
    SetTimer(controller->base.window, CLOSE_TIMER, 20, NULL);
    // Leaves the parent where watchForClose finds it, as the timer message brings only the message
    // window.
    SetWindowLongPtrW(controller->base.window, GWLP_USERDATA, (LONG_PTR)controller->parent);
  }
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_get_Bounds(ICoreWebView2Controller2* self, RECT* bounds) {
  CONTROLLER_METHOD_START(self);
  if (!bounds) return E_POINTER;
  *bounds = controller->bounds;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_put_Bounds(ICoreWebView2Controller2* self, RECT bounds) {
  CONTROLLER_METHOD_START(self);
  // Recorded only; no child window exists that would be moved.
  record("put_Bounds %ld %ld %ld %ld", bounds.left, bounds.top, bounds.right, bounds.bottom);
  controller->bounds = bounds;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_get_ZoomFactor(ICoreWebView2Controller2* self, double* zoom) {
  CONTROLLER_METHOD_START(self);
  if (!zoom) return E_POINTER;
  *zoom = controller->zoom;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_put_ZoomFactor(ICoreWebView2Controller2* self, double zoom) {
  CONTROLLER_METHOD_START(self);
  record("put_ZoomFactor %g", zoom);
  controller->zoom = zoom;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_MoveFocus(ICoreWebView2Controller2* self,
                                                      COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  CONTROLLER_METHOD_START(self);
  record("MoveFocus %d", (int)reason);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_get_ParentWindow(ICoreWebView2Controller2* self, HWND* parent) {
  CONTROLLER_METHOD_START(self);
  if (!parent) return E_POINTER;
  *parent = controller->parent;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_put_ParentWindow(ICoreWebView2Controller2* self, HWND parent) {
  CONTROLLER_METHOD_START(self);
  record("put_ParentWindow");
  controller->parent = parent;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE
Controller_NotifyParentWindowPositionChanged(ICoreWebView2Controller2* self) {
  CONTROLLER_METHOD_START(self);
  record("NotifyParentWindowPositionChanged");
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_Close(ICoreWebView2Controller2* self) {
  CONTROLLER_METHOD_START(self);
  record("Close");
  // Closing does not release: the caller still owns its reference, and later calls answer
  // E_INVALID_STATE.
  closeController(controller);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_get_CoreWebView2(ICoreWebView2Controller2* self,
                                                             ICoreWebView2** view) {
  CONTROLLER_METHOD_START(self);
  if (!view) return E_POINTER;
  addRef(&controller->view->base);
  *view = (ICoreWebView2*)controller->view;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_get_DefaultBackgroundColor(ICoreWebView2Controller2* self,
                                                                       COREWEBVIEW2_COLOR* color) {
  CONTROLLER_METHOD_START(self);
  if (!color) return E_POINTER;
  *color = controller->background;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE Controller_put_DefaultBackgroundColor(ICoreWebView2Controller2* self,
                                                                       COREWEBVIEW2_COLOR color) {
  CONTROLLER_METHOD_START(self);
  // Recorded before the check, so a refused colour shows up too. An alpha of 128, for example, is
  // recorded and then answered with E_INVALIDARG.
  record("put_DefaultBackgroundColor %u %u %u %u", color.A, color.R, color.G, color.B);
  // The runtime takes opaque or fully transparent backgrounds only.
  if (color.A != 0 && color.A != 255) return E_INVALIDARG;
  controller->background = color;
  return S_OK;
}

// Creates the controller together with its view. The returned reference is the caller's, and
// runTask drops it after the completion handler has run.
static Controller* newController(HWND window, HWND parent) {
  Controller* controller = newObject(sizeof *controller, &controllerVtbl, "ICoreWebView2Controller2",
                                     kControllerIids, NULL, window);
  if (!controller) return NULL;
  controller->view = newView(window);
  if (!controller->view) {
    free(controller);
    InterlockedDecrement(&g.live);
    return NULL;
  }
  // Set only now that the view exists, because destroyController goes through it.
  controller->base.destroy = destroyController;
  controller->parent = parent;
  controller->visible = TRUE;
  controller->zoom = 1.0;
  controller->background = (COREWEBVIEW2_COLOR){255, 255, 255, 255};  // the runtime's white
  // Starts out filling the parent's client area, until the program sets bounds of its own.
  GetClientRect(parent, &controller->bounds);
  return controller;
}

// ---- The environment ----------------------------------------------------------------------------------

static ICoreWebView2EnvironmentVtbl environmentVtbl;
static const IID* const kEnvironmentIids[] = {&IID_ICoreWebView2Environment, NULL};
static const WCHAR kVersion[] = L"1.0.0.0";

UNKNOWN_METHODS(Environment, ICoreWebView2Environment)

static HRESULT STDMETHODCALLTYPE
Environment_CreateCoreWebView2Controller(ICoreWebView2Environment* self, HWND parent,
                                         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  ANSWER_ON_UI_THREAD(self);
  record("CreateController");
  if (!handler) return E_POINTER;
  // A bad handle fails the call itself. runTask tests the window again, since it may be destroyed
  // before the task runs.
  if (!IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
  Task* task = newTask(TASK_CONTROLLER_CREATED, (IUnknown*)handler, NULL);
  if (!task) return E_OUTOFMEMORY;
  EnterCriticalSection(&g.lock);
  // The result a test configured is taken now, so a later reset does not change a creation already
  // under way.
  task->result = g.config.controllerResult;
  LeaveCriticalSection(&g.lock);
  task->parent = parent;
  return postTask(((Object*)self)->window, task);
}

static HRESULT STDMETHODCALLTYPE Environment_get_BrowserVersionString(ICoreWebView2Environment* self,
                                                                      LPWSTR* version) {
  ANSWER_ON_UI_THREAD(self);
  return taskString(kVersion, version);
}

// ---- Event arguments ----------------------------------------------------------------------------------

UNKNOWN_METHODS(StartingArgs, ICoreWebView2NavigationStartingEventArgs)
UNKNOWN_METHODS(CompletedArgs, ICoreWebView2NavigationCompletedEventArgs)
UNKNOWN_METHODS(MessageArgs, ICoreWebView2WebMessageReceivedEventArgs)
UNKNOWN_METHODS(NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgs)

static HRESULT STDMETHODCALLTYPE StartingArgs_get_Uri(ICoreWebView2NavigationStartingEventArgs* self,
                                                      LPWSTR* uri) {
  ANSWER_ON_UI_THREAD(self);
  // Each call gives a fresh copy, which the caller frees, so the text stays valid after the
  // arguments are gone.
  return taskString(((StartingArgs*)self)->uri, uri);
}

static HRESULT STDMETHODCALLTYPE
StartingArgs_get_IsUserInitiated(ICoreWebView2NavigationStartingEventArgs* self, BOOL* value) {
  ANSWER_ON_UI_THREAD(self);
  if (!value) return E_POINTER;
  *value = FALSE;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE StartingArgs_get_IsRedirected(ICoreWebView2NavigationStartingEventArgs* self,
                                                               BOOL* value) {
  ANSWER_ON_UI_THREAD(self);
  if (!value) return E_POINTER;
  *value = FALSE;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE StartingArgs_get_Cancel(ICoreWebView2NavigationStartingEventArgs* self,
                                                         BOOL* cancel) {
  ANSWER_ON_UI_THREAD(self);
  if (!cancel) return E_POINTER;
  *cancel = ((StartingArgs*)self)->cancel;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE StartingArgs_put_Cancel(ICoreWebView2NavigationStartingEventArgs* self,
                                                         BOOL cancel) {
  // Only stored; raiseNavigationStarting reads it after the last handler, so with several handlers
  // the last one to set it decides.
  ANSWER_ON_UI_THREAD(self);
  ((StartingArgs*)self)->cancel = cancel != FALSE;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE StartingArgs_get_NavigationId(ICoreWebView2NavigationStartingEventArgs* self,
                                                               UINT64* id) {
  // The same number comes back with NavigationCompleted, which lets a program pair the two events.
  ANSWER_ON_UI_THREAD(self);
  if (!id) return E_POINTER;
  *id = ((StartingArgs*)self)->navigation;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE CompletedArgs_get_IsSuccess(ICoreWebView2NavigationCompletedEventArgs* self,
                                                             BOOL* success) {
  ANSWER_ON_UI_THREAD(self);
  if (!success) return E_POINTER;
  *success = ((CompletedArgs*)self)->success;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE CompletedArgs_get_WebErrorStatus(
    ICoreWebView2NavigationCompletedEventArgs* self, COREWEBVIEW2_WEB_ERROR_STATUS* status) {
  ANSWER_ON_UI_THREAD(self);
  if (!status) return E_POINTER;
  *status = ((CompletedArgs*)self)->status;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE
CompletedArgs_get_NavigationId(ICoreWebView2NavigationCompletedEventArgs* self, UINT64* id) {
  ANSWER_ON_UI_THREAD(self);
  if (!id) return E_POINTER;
  *id = ((CompletedArgs*)self)->navigation;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE MessageArgs_get_Source(ICoreWebView2WebMessageReceivedEventArgs* self,
                                                        LPWSTR* source) {
  ANSWER_ON_UI_THREAD(self);
  return taskString(((MessageArgs*)self)->source, source);
}

static HRESULT STDMETHODCALLTYPE
MessageArgs_get_WebMessageAsJson(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* json) {
  ANSWER_ON_UI_THREAD(self);
  MessageArgs* args = (MessageArgs*)self;
  // An object was posted as JSON text already and is returned unchanged; quoting it would turn it
  // into a string.
  if (args->isJson) return taskString(args->message, json);
  if (!json) return E_POINTER;
  // A string message has to be quoted and escaped: {"ready":true} posted as a string comes back as
  // "{\"ready\":true}".
  WCHAR* quoted = jsonString(args->message);
  if (!quoted) return E_OUTOFMEMORY;
  HRESULT result = taskString(quoted, json);
  free(quoted);
  return result;
}

static HRESULT STDMETHODCALLTYPE
MessageArgs_TryGetWebMessageAsString(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* text) {
  ANSWER_ON_UI_THREAD(self);
  MessageArgs* args = (MessageArgs*)self;
  if (!text) return E_POINTER;
  *text = NULL;
  if (args->isJson) return E_INVALIDARG;  // the page posted an object
  return taskString(args->message, text);
}

static HRESULT STDMETHODCALLTYPE NewWindowArgs_get_Uri(ICoreWebView2NewWindowRequestedEventArgs* self,
                                                       LPWSTR* uri) {
  ANSWER_ON_UI_THREAD(self);
  return taskString(((NewWindowArgs*)self)->uri, uri);
}

static HRESULT STDMETHODCALLTYPE NewWindowArgs_put_Handled(ICoreWebView2NewWindowRequestedEventArgs* self,
                                                           BOOL handled) {
  // Several handlers share this flag, and raiseNewWindow records its value after the last of them.
  ANSWER_ON_UI_THREAD(self);
  ((NewWindowArgs*)self)->handled = handled != FALSE;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE NewWindowArgs_get_Handled(ICoreWebView2NewWindowRequestedEventArgs* self,
                                                           BOOL* handled) {
  ANSWER_ON_UI_THREAD(self);
  if (!handled) return E_POINTER;
  *handled = ((NewWindowArgs*)self)->handled;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE
NewWindowArgs_get_IsUserInitiated(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL* value) {
  ANSWER_ON_UI_THREAD(self);
  if (!value) return E_POINTER;
  *value = TRUE;
  return S_OK;
}

// Fills the static vtables, stubs first and the real methods over them. The reverse order would
// wipe out the methods. It runs once from DllMain, before any object can exist, so the tables need
// no lock.
static void initVtables(void) {
  fillNotImplemented(&environmentVtbl, sizeof environmentVtbl);
  SET_UNKNOWN_METHODS(environmentVtbl, Environment);
  environmentVtbl.CreateCoreWebView2Controller = Environment_CreateCoreWebView2Controller;
  environmentVtbl.get_BrowserVersionString = Environment_get_BrowserVersionString;

  // One table for both controller interfaces: ICoreWebView2Controller's slots come first in it,
  // and those of ICoreWebView2Controller2 follow.
  fillNotImplemented(&controllerVtbl, sizeof controllerVtbl);
  SET_UNKNOWN_METHODS(controllerVtbl, Controller);
  controllerVtbl.get_IsVisible = Controller_get_IsVisible;
  controllerVtbl.put_IsVisible = Controller_put_IsVisible;
  controllerVtbl.get_Bounds = Controller_get_Bounds;
  controllerVtbl.put_Bounds = Controller_put_Bounds;
  controllerVtbl.get_ZoomFactor = Controller_get_ZoomFactor;
  controllerVtbl.put_ZoomFactor = Controller_put_ZoomFactor;
  controllerVtbl.MoveFocus = Controller_MoveFocus;
  controllerVtbl.get_ParentWindow = Controller_get_ParentWindow;
  controllerVtbl.put_ParentWindow = Controller_put_ParentWindow;
  controllerVtbl.NotifyParentWindowPositionChanged = Controller_NotifyParentWindowPositionChanged;
  controllerVtbl.Close = Controller_Close;
  controllerVtbl.get_CoreWebView2 = Controller_get_CoreWebView2;
  controllerVtbl.get_DefaultBackgroundColor = Controller_get_DefaultBackgroundColor;
  controllerVtbl.put_DefaultBackgroundColor = Controller_put_DefaultBackgroundColor;

  fillNotImplemented(&viewVtbl, sizeof viewVtbl);
  SET_UNKNOWN_METHODS(viewVtbl, View);
  viewVtbl.get_Settings = View_get_Settings;
  viewVtbl.get_Source = View_get_Source;
  viewVtbl.Navigate = View_Navigate;
  viewVtbl.NavigateToString = View_NavigateToString;
  // The names must have been through EVENT above, which defines the methods assigned here.
  SET_EVENT(NavigationStarting);
  SET_EVENT(NavigationCompleted);
  SET_EVENT(WebMessageReceived);
  SET_EVENT(NewWindowRequested);
  viewVtbl.AddScriptToExecuteOnDocumentCreated = View_AddScriptToExecuteOnDocumentCreated;
  viewVtbl.RemoveScriptToExecuteOnDocumentCreated = View_RemoveScriptToExecuteOnDocumentCreated;
  viewVtbl.ExecuteScript = View_ExecuteScript;
  viewVtbl.PostWebMessageAsJson = View_PostWebMessageAsJson;
  viewVtbl.PostWebMessageAsString = View_PostWebMessageAsString;

  fillNotImplemented(&settingsVtbl, sizeof settingsVtbl);
  SET_UNKNOWN_METHODS(settingsVtbl, Settings);
  SET_SETTING(IsScriptEnabled);
  SET_SETTING(IsWebMessageEnabled);
  SET_SETTING(AreDefaultScriptDialogsEnabled);
  SET_SETTING(IsStatusBarEnabled);
  SET_SETTING(AreDevToolsEnabled);
  SET_SETTING(AreDefaultContextMenusEnabled);
  SET_SETTING(AreHostObjectsAllowed);
  SET_SETTING(IsZoomControlEnabled);
  SET_SETTING(IsBuiltInErrorPageEnabled);

  fillNotImplemented(&startingVtbl, sizeof startingVtbl);
  SET_UNKNOWN_METHODS(startingVtbl, StartingArgs);
  startingVtbl.get_Uri = StartingArgs_get_Uri;
  startingVtbl.get_IsUserInitiated = StartingArgs_get_IsUserInitiated;
  startingVtbl.get_IsRedirected = StartingArgs_get_IsRedirected;
  startingVtbl.get_Cancel = StartingArgs_get_Cancel;
  startingVtbl.put_Cancel = StartingArgs_put_Cancel;
  startingVtbl.get_NavigationId = StartingArgs_get_NavigationId;

  fillNotImplemented(&completedVtbl, sizeof completedVtbl);
  SET_UNKNOWN_METHODS(completedVtbl, CompletedArgs);
  completedVtbl.get_IsSuccess = CompletedArgs_get_IsSuccess;
  completedVtbl.get_WebErrorStatus = CompletedArgs_get_WebErrorStatus;
  completedVtbl.get_NavigationId = CompletedArgs_get_NavigationId;

  fillNotImplemented(&messageVtbl, sizeof messageVtbl);
  SET_UNKNOWN_METHODS(messageVtbl, MessageArgs);
  messageVtbl.get_Source = MessageArgs_get_Source;
  messageVtbl.get_WebMessageAsJson = MessageArgs_get_WebMessageAsJson;
  messageVtbl.TryGetWebMessageAsString = MessageArgs_TryGetWebMessageAsString;

  fillNotImplemented(&newWindowVtbl, sizeof newWindowVtbl);
  SET_UNKNOWN_METHODS(newWindowVtbl, NewWindowArgs);
  newWindowVtbl.get_Uri = NewWindowArgs_get_Uri;
  newWindowVtbl.put_Handled = NewWindowArgs_put_Handled;
  newWindowVtbl.get_Handled = NewWindowArgs_get_Handled;
  newWindowVtbl.get_IsUserInitiated = NewWindowArgs_get_IsUserInitiated;
}

// ---- The message window -------------------------------------------------------------------------------

static void runTask(HWND window, Task* task) {
  switch (task->kind) {
    case TASK_ENVIRONMENT_CREATED: {
      Environment* environment = NULL;
      if (SUCCEEDED(task->result)) {
        // The object takes this window and thread as its own, and a controller created from it
        // posts its tasks to the same window.
        environment = newObject(sizeof *environment, &environmentVtbl, "ICoreWebView2Environment",
                                kEnvironmentIids, NULL, window);
        if (!environment) task->result = E_OUTOFMEMORY;
      }
      record("EnvironmentCompleted 0x%08lX", (unsigned long)task->result);
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Invoke(
          (ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)task->handler, task->result,
          (ICoreWebView2Environment*)environment);
      // The handler got a borrowed pointer. If it took no reference, this destroys the
      // environment.
      if (environment) dropRef(&environment->base);
      break;
    }
    case TASK_CONTROLLER_CREATED: {
      Controller* controller = NULL;
      // The runtime fails when the parent window went away meanwhile.
      if (SUCCEEDED(task->result) && !IsWindow(task->parent))
        task->result = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
      if (SUCCEEDED(task->result) && !(controller = newController(window, task->parent)))
        task->result = E_OUTOFMEMORY;
      record("ControllerCompleted 0x%08lX", (unsigned long)task->result);
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Invoke(
          (ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*)task->handler, task->result,
          (ICoreWebView2Controller*)controller);
      // A handler that kept no reference loses the controller here, which the record shows as
      // "Close implicit".
      if (controller) dropRef(&controller->base);
      break;
    }
    case TASK_SCRIPT_ADDED: {
      // The view may have closed between the call and this task. The handler is still called, with
      // an error and no id, so the program is not left waiting.
      BOOL open = openView(task->view) != NULL;
      if (task->handler)
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler_Invoke(
            (ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)task->handler,
            open ? S_OK : E_INVALID_STATE, open ? task->text : NULL);
      break;
    }
    case TASK_SCRIPT_EXECUTED: {
      BOOL open = openView(task->view) != NULL;
      // The script was not run, so success reports the JSON value null, whatever the script was.
      ICoreWebView2ExecuteScriptCompletedHandler_Invoke(
          (ICoreWebView2ExecuteScriptCompletedHandler*)task->handler, open ? S_OK : E_INVALID_STATE,
          open ? L"null" : NULL);
      break;
    }
    default: {
      View* view = openView(task->view);
      if (!view) break;
      // A handler may release the controller, and with it the view, in the middle of the event.
      // The reference keeps the view usable for the rest of the step.
      addRef(&view->base);
      if (task->kind == TASK_NAVIGATION_START) startNavigation(view, task);
      if (task->kind == TASK_PAGE_LOAD) loadPage(view, task);
      if (task->kind == TASK_NAVIGATION_END) endNavigation(view, task);
      if (task->kind == TASK_PAGE_MESSAGE) raiseWebMessage(view, task->text, task->flag);
      if (task->kind == TASK_PAGE_NEW_WINDOW) raiseNewWindow(view, task->text);
      dropRef(&view->base);
      break;
    }
  }
  // Gives back the handler's reference as well, now that the handler has run.
  freeTask(task);
}

// TORVAK_FAKE_WEBVIEW2_CLOSE: closes the window once it shows.
static void watchForClose(HWND window) {
  HWND parent = (HWND)GetWindowLongPtrW(window, GWLP_USERDATA);
  HWND top = parent ? GetAncestor(parent, GA_ROOT) : NULL;
  // Not shown yet: the timer stays on and the next tick looks again.
  if (top && !IsWindowVisible(top)) return;
  KillTimer(window, CLOSE_TIMER);
  if (!top) return;
  record("AutoClose");
  // Sent to the top-level window, as closing by the user would be. Posting lets this timer call
  // finish before the window starts to go down.
  PostMessageW(top, WM_CLOSE, 0, 0);
}

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_FAKE_TASK) {
    // The pointer was given up by postTask, and runTask frees it.
    runTask(window, (Task*)lp);
    return 0;
  }
  if (message == WM_TIMER && wp == CLOSE_TIMER) {
    watchForClose(window);
    return 0;
  }
  return DefWindowProcW(window, message, wp, lp);
}

// One message-only window per thread that creates environments; a window dies with its thread.
static HWND windowOfThisThread(void) {
  DWORD thread = GetCurrentThreadId();
  // Held over the whole check and creation, so two threads cannot both register the class or mix
  // up window and windowThread.
  EnterCriticalSection(&g.lock);
  if (!g.windowClass) {
    WNDCLASSEXW windowClass = {.cbSize = sizeof windowClass,
                               .lpfnWndProc = windowProc,
                               .hInstance = g.module,
                               .lpszClassName = kWindowClass};
    g.windowClass = RegisterClassExW(&windowClass);
  }
  // IsWindow is needed beside the thread id, because an id can be given to a new thread after the
  // old one and its window are gone. Objects made for another thread keep the window stored in
  // them, so replacing g.window does not affect them.
  if (!g.window || g.windowThread != thread || !IsWindow(g.window)) {
    g.window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, g.module, NULL);
    g.windowThread = thread;
  }
  HWND window = g.window;
  LeaveCriticalSection(&g.lock);
  return window;
}

static void readEnvironment(void) {
  WCHAR path[MAX_PATH * 4];
  WCHAR flag[4];
  DWORD pathLength = GetEnvironmentVariableW(L"TORVAK_FAKE_WEBVIEW2_LOG", path, ARRAYSIZE(path));
  // Four characters are enough, since only the exact text "1" counts; a longer value gives a
  // length other than 1.
  DWORD flagLength = GetEnvironmentVariableW(L"TORVAK_FAKE_WEBVIEW2_CLOSE", flag, ARRAYSIZE(flag));
  EnterCriticalSection(&g.lock);
  // For a value that does not fit, the returned length is the size needed, so a length at or above
  // the buffer's size means the path was not read. A log already open is kept, while the close
  // flag is read anew on each call.
  if (pathLength > 0 && pathLength < ARRAYSIZE(path) && g.log == INVALID_HANDLE_VALUE)
    g.log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, NULL);
  g.autoClose = flagLength == 1 && flag[0] == L'1';
  LeaveCriticalSection(&g.lock);
}

// ---- The loader's exports -----------------------------------------------------------------------------

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  (void)browserExecutableFolder;
  (void)environmentOptions;
  readEnvironment();
  if (userDataFolder)
    recordText("CreateEnvironment", userDataFolder, NULL);
  else
    record("CreateEnvironment -");
  EnterCriticalSection(&g.lock);
  // A copy, so the apartment check below can change the result for this call without touching what
  // the test configured.
  FakeWebView2Config config = g.config;
  LeaveCriticalSection(&g.lock);
  // createResult fails the call itself and no handler runs. environmentResult is delivered later
  // through the handler instead.
  if (FAILED(config.createResult)) return config.createResult;
  if (!handler) return E_POINTER;
  // The runtime's objects live in a single-threaded apartment; elsewhere the completion says why not.
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // Fails on a thread that has not initialised COM, and that error then becomes the result the
  // handler receives.
  HRESULT apartment = CoGetApartmentType(&type, &qualifier);
  if (FAILED(apartment))
    config.environmentResult = apartment;
  else if (type != APTTYPE_STA && type != APTTYPE_MAINSTA)
    config.environmentResult = RPC_E_CHANGED_MODE;
  // The runtime's code stays loaded while its objects live, whatever the loader's module count says.
  HMODULE pinned;
  // The address of g lies in this module and so identifies it. Pinning keeps the code in memory
  // after FreeLibrary, which queued tasks and objects still need for their window procedure and
  // methods.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, (LPCWSTR)&g,
                     &pinned);
  HWND window = windowOfThisThread();
  if (!window) return HRESULT_FROM_WIN32(GetLastError());
  Task* task = newTask(TASK_ENVIRONMENT_CREATED, (IUnknown*)handler, NULL);
  if (!task) return E_OUTOFMEMORY;
  task->result = config.environmentResult;
  return postTask(window, task);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder, LPWSTR* versionInfo) {
  (void)browserExecutableFolder;
  readEnvironment();
  // Recorded before the arguments are checked, so that a failing query is in the record as well.
  record("GetAvailableCoreWebView2BrowserVersionString");
  if (!versionInfo) return E_POINTER;
  *versionInfo = NULL;
  EnterCriticalSection(&g.lock);
  HRESULT result = g.config.createResult;
  LeaveCriticalSection(&g.lock);
  // Follows the same setting as creation: a test that makes createResult fail gets no version
  // either, and the output stays NULL.
  return FAILED(result) ? result : taskString(kVersion, versionInfo);
}

// ---- The tests' functions -----------------------------------------------------------------------------

void FakeWebView2_Reset(const FakeWebView2Config* config) {
  // Clears the record, the scripts, the observer and the count of wrong-thread calls, then sets
  // the results to answer, success when config is NULL. Live objects, open views and the log file
  // are not touched, so anything a former test left alive still counts in
  // FakeWebView2_LiveObjects.
  EnterCriticalSection(&g.lock);
  free(g.record);
  g.record = NULL;
  g.recordLength = g.recordCapacity = 0;
  for (size_t i = 0; i < g.scriptCount; ++i) free(g.scripts[i]);
  free(g.scripts);
  g.scripts = NULL;
  g.scriptCount = 0;
  g.observer = NULL;
  g.observerUser = NULL;
  InterlockedExchange(&g.wrongThread, 0);
  if (config) {
    g.config = *config;
  } else {
    g.config.createResult = g.config.environmentResult = g.config.controllerResult = S_OK;
  }
  LeaveCriticalSection(&g.lock);
}

void FakeWebView2_SetObserver(FakeWebView2Observer observer, void* user) {
  // The observer is called under this same lock. Once this returns, the former observer is not
  // running on another thread and will not be called again, so its user data can be released.
  EnterCriticalSection(&g.lock);
  g.observer = observer;
  g.observerUser = user;
  LeaveCriticalSection(&g.lock);
}

size_t FakeWebView2_Record(char* buffer, size_t size) {
  // Returns the full length even if the buffer is too small. A call with a NULL buffer gives the
  // size to allocate, plus one for the terminator.
  EnterCriticalSection(&g.lock);
  size_t length = copyOut(g.record ? g.record : "", g.recordLength, buffer, size);
  LeaveCriticalSection(&g.lock);
  return length;
}

size_t FakeWebView2_ScriptCount(void) {
  EnterCriticalSection(&g.lock);
  size_t count = g.scriptCount;
  LeaveCriticalSection(&g.lock);
  return count;
}

size_t FakeWebView2_Script(size_t index, char* buffer, size_t size) {
  EnterCriticalSection(&g.lock);
  size_t length = (size_t)-1;
  // An index out of range returns the largest size_t, which cannot be mistaken for an empty
  // script's 0.
  if (index < g.scriptCount) length = copyOut(g.scripts[index], strlen(g.scripts[index]), buffer, size);
  LeaveCriticalSection(&g.lock);
  return length;
}

// As the page: a task for the newest open web view, run on its thread.
static HRESULT postPageTask(TaskKind kind, const wchar_t* text, BOOL flag) {
  if (!text) return E_INVALIDARG;
  // Built before the lock is taken, so the lock covers only the search and the post.
  Task* task = newTask(kind, NULL, text);
  if (!task) return E_OUTOFMEMORY;
  task->flag = flag;
  HRESULT result = E_FAIL;
  // Held until the task is posted, so the view cannot be unlinked and freed between finding it and
  // using its window and id.
  EnterCriticalSection(&g.lock);
  View* view = g.views;
  while (view && view->closed) view = view->next;
  if (view) {
    task->view = view->id;
    result = postTask(view->base.window, task);
    // postTask has taken the task even if it failed; the NULL keeps freeTask below from freeing it
    // twice. Without an open view the task is still ours and is freed there, and the answer is
    // E_FAIL.
    task = NULL;
  }
  LeaveCriticalSection(&g.lock);
  freeTask(task);
  return result;
}

HRESULT FakeWebView2_PostWebMessage(const wchar_t* message) {
  // Returns as soon as the message is queued. The handlers run later, when the window's thread
  // handles its messages.
  return postPageTask(TASK_PAGE_MESSAGE, message, FALSE);
}

HRESULT FakeWebView2_PostWebMessageJson(const wchar_t* json) {
  return postPageTask(TASK_PAGE_MESSAGE, json, TRUE);
}

HRESULT FakeWebView2_Navigate(const wchar_t* uri) {
  // The task's navigation number stays 0, which makes startNavigation number it and look for
  // installed scripts when it runs; the FALSE here is replaced then.
  return postPageTask(TASK_NAVIGATION_START, uri, FALSE);
}

HRESULT FakeWebView2_NewWindow(const wchar_t* uri) {
  return postPageTask(TASK_PAGE_NEW_WINDOW, uri, FALSE);
}

long FakeWebView2_LiveObjects(void) {
  // Exchanging 0 for 0 changes nothing and serves as an atomic read. The count includes the views
  // and settings that belong to a controller.
  return InterlockedCompareExchange(&g.live, 0, 0);
}

long FakeWebView2_WrongThreadCalls(void) {
  return InterlockedCompareExchange(&g.wrongThread, 0, 0);
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DisableThreadLibraryCalls(module);
  // Has to come first among the state: the exports and record enter this lock without checking
  // that it exists.
  InitializeCriticalSection(&g.lock);
  g.module = module;
  // Zeroed memory would not mean "no log" here, since the code compares with INVALID_HANDLE_VALUE.
  g.log = INVALID_HANDLE_VALUE;
  FILETIME created, exited, kernel, user;
  // Should the creation time be unavailable, the log's times count from the loading of this
  // library instead.
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    GetSystemTimeAsFileTime(&created);
  g.processStart = (ULONGLONG)created.dwHighDateTime << 32 | created.dwLowDateTime;
  initVtables();
  return TRUE;
}
