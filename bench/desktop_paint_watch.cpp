// desktop_paint_watch: starts a window program and tells, from the X server alone, when its window was
// mapped, when it first showed drawn content and when its drawing settled. The program needs no switch
// of its own: the X Damage extension wakes the watcher whenever anything is drawn on the screen, and the
// watcher then reads the top-level window's pixels.
//
//   desktop_paint_watch [--settle MS] [--timeout MS] -- PROGRAM [ARGS...]
//
// "Drawn" is the first frame with page pixels: colours other than the window's background (#050b14) and
// the empty screen's black, on at least 0.2 % of the window (GTK's own background paint does not count).
// "Settled" is the last frame that changed anything before the window stayed unchanged for --settle ms
// (default 2000); for the desktop program that is the connection information replacing the pulsing
// "looking up" status. Then the program gets SIGTERM. One line on standard output, times in ms from
// just before the program's exec:
//   map_ms=… paint_ms=… settled_ms=… frames=…
// Exit status 0 when the window was drawn before --timeout (default 30000), 1 otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned long kWindowBackground = 0x050b14;
constexpr int kMinSide = 200;  // smaller top-level windows are GTK's helpers, not the program's window

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A window that went away between the lookup and the read is not an error here.
int ignoreXError(Display*, XErrorEvent*) {
  return 0;
}

// The largest viewable top-level window, or None.
Window findWindow(Display* dpy, Window root) {
  Window parentOut = 0, rootOut = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, root, &rootOut, &parentOut, &children, &n)) return None;
  Window best = None;
  long bestArea = 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a)) continue;
    if (a.map_state != IsViewable || a.c_class != InputOutput || a.width < kMinSide || a.height < kMinSide)
      continue;
    const long area = static_cast<long>(a.width) * a.height;
    if (area > bestArea) best = children[i], bestArea = area;
  }
  if (children) XFree(children);
  return best;
}

struct Frame {
  bool ok = false;
  double pageShare = 0;  // share of sampled pixels that are neither background nor black
  uint64_t hash = 0;
};

// Every second pixel of every second row is enough to tell drawn from empty and one frame from another.
Frame readFrame(Display* dpy, Window w) {
  Frame f;
  XWindowAttributes a;
  if (w == None || !XGetWindowAttributes(dpy, w, &a)) return f;
  XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                          AllPlanes, ZPixmap);
  if (!img) return f;
  long page = 0, total = 0;
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2) {
      const unsigned long p = XGetPixel(img, x, y) & 0xffffff;
      ++total;
      if (p != kWindowBackground && p != 0) ++page;
      h = (h ^ p) * 1099511628211ull;
    }
  XDestroyImage(img);
  f.ok = true;
  f.pageShare = total ? static_cast<double>(page) / static_cast<double>(total) : 0;
  f.hash = h;
  return f;
}

void usage() {
  std::fprintf(stderr, "usage: desktop_paint_watch [--settle MS] [--timeout MS] -- PROGRAM [ARGS...]\n");
}

}  // namespace

int main(int argc, char** argv) {
  double settleMs = 2000, timeoutMs = 30000;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if ((arg == "--settle" || arg == "--timeout") && i + 1 < argc) {
      (arg == "--settle" ? settleMs : timeoutMs) = std::atof(argv[++i]);
      continue;
    }
    usage();
    return 2;
  }
  if (i >= argc) {
    usage();
    return 2;
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "desktop_paint_watch: cannot open the display\n");
    return 2;
  }
  int damageEvent = 0, damageError = 0;
  if (!XDamageQueryExtension(dpy, &damageEvent, &damageError)) {
    std::fprintf(stderr, "desktop_paint_watch: the X server has no Damage extension\n");
    return 2;
  }
  XSetErrorHandler(ignoreXError);
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  const Damage damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
  XSync(dpy, False);

  const double start = nowMs();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[i], argv + i);
    std::perror(argv[i]);
    _exit(127);
  }
  if (child < 0) {
    std::perror("fork");
    return 2;
  }

  double mapMs = -1, paintMs = -1, settledMs = -1, lastChange = 0;
  long frames = 0;
  uint64_t lastHash = 0;
  bool exited = false;
  const int fd = ConnectionNumber(dpy);
  while (true) {
    const double now = nowMs();
    if (paintMs >= 0 && now - lastChange >= settleMs) break;
    if (now - start >= timeoutMs) break;
    if (!exited && waitpid(child, nullptr, WNOHANG) == child) exited = true;
    if (exited) break;
    if (!XPending(dpy)) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    const double t = nowMs();
    if (ev.type == MapNotify && mapMs < 0 && findWindow(dpy, root) != None) mapMs = t - start;
    if (ev.type != damageEvent + XDamageNotify) continue;
    XDamageSubtract(dpy, damage, None, None);
    const Frame f = readFrame(dpy, findWindow(dpy, root));
    if (!f.ok) continue;
    ++frames;
    if (paintMs < 0) {
      if (f.pageShare < 0.002) continue;
      paintMs = settledMs = t - start;
      lastChange = t;
      lastHash = f.hash;
    } else if (f.hash != lastHash) {
      settledMs = t - start;
      lastChange = t;
      lastHash = f.hash;
    }
  }

  if (!exited) {
    kill(child, SIGTERM);
    for (int k = 0; k < 200 && waitpid(child, nullptr, WNOHANG) != child; ++k) usleep(50000);
    if (waitpid(child, nullptr, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  XDamageDestroy(dpy, damage);
  XCloseDisplay(dpy);
  std::printf("map_ms=%.0f paint_ms=%.0f settled_ms=%.0f frames=%ld\n", mapMs, paintMs, settledMs, frames);
  return paintMs >= 0 ? 0 : 1;
}
