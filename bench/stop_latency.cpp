// Time from AbortTest to the "aborted" event, per phase of a LAN test driven through App, against a
// live server and against one that stalls (torvak-server --test-mode with a delay rule).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/clock.h"
#include "engine/init.h"
#include "engine/request.h"

namespace {

using namespace std::chrono_literals;
using torvak::Json;
using torvak::MonoClock;

constexpr const char* kUsage =
    "usage: stop_latency --base URL [--fault-base URL] [--runs N]\n"
    "  --base URL        loopback torvak-server\n"
    "  --fault-base URL  loopback torvak-server started with --test-mode (adds the stalled cases)\n"
    "  --runs N          aborts per case (default 5)\n";

// Events other than progress keep an empty phase and 0 mbps, which the stalled checks rely on when
// they scan a mixed list.
struct Event {
  std::string name;
  std::string phase;  // progress events only
  double mbps = 0;
  MonoClock::time_point at;
};

// Records every event with its arrival time.
class TimingShell final : public torvak::Shell {
 public:
  void emit(const std::string& name, const std::optional<Json>& payload) override {
    // Taken before the lock, so time spent waiting for the mutex does not add to the measured
    // latency.
    const auto at = torvak::monoNow();
    std::lock_guard lk(mu_);
    Event e{name, "", 0, at};
    if (name == "progress" && payload) {
      // A progress payload without these keys falls back to "" and 0 instead of failing.
      e.phase = payload->value("phase", "");
      e.mbps = payload->value("mbps", 0.0);
    }
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void openURL(const std::string&) override {}
  bool copyText(const std::string&) override { return false; }
  void quit() override {}

  // Must run before each start: the waits scan the whole list, so an end event left from the
  // previous run would satisfy them at once.
  void reset() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

  // The first progress event of the phase, or the test's end, whichever comes first.
  struct Seen {
    std::string name;
    MonoClock::time_point at;
  };
  // Scans from the oldest event under the lock, so an event that came before the call is found
  // too, and the earliest match wins. Returns nothing when the limit passes first.
  std::optional<Seen> waitForPhaseOrEnd(const std::string& phase, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    std::optional<Seen> seen;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_) {
        if ((e.name == "progress" && e.phase == phase) || isEnd(e.name)) {
          seen = Seen{e.name, e.at};
          return true;
        }
      }
      return false;
    });
    return seen;
  }
  // Like the wait above, but progress is ignored. The caller must look at the name, since "done"
  // and "failed" end the wait as well as "aborted".
  std::optional<Seen> waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    std::optional<Seen> seen;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_) {
        if (isEnd(e.name)) {
          seen = Seen{e.name, e.at};
          return true;
        }
      }
      return false;
    });
    return seen;
  }

  // Strictly earlier events only, copied under the lock, so the caller can examine them while new
  // ones keep arriving.
  std::vector<Event> eventsBefore(MonoClock::time_point t) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.at < t) out.push_back(e);
    return out;
  }

 private:
  static bool isEnd(const std::string& n) { return n == "done" || n == "failed" || n == "aborted"; }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

struct Case {
  std::string name;
  std::string phase;                    // abort after this phase's first progress event
  std::string faults;                   // rules for /__test/faults; empty: the plain server
  std::chrono::milliseconds settle{0};  // extra wait after the trigger, so requests are stuck on the server
  // True when the events before the abort show the test was held up by the server.
  std::function<bool(const std::vector<Event>&)> stalled;
};

int countProgress(const std::vector<Event>& events, const std::string& phase) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
    return e.name == "progress" && e.phase == phase;
  }));
}

// Every base address points at the one given server, so the information and list requests go there
// as well as the transfers.
torvak::Settings loopbackSettings(const std::string& base) {
  return torvak::Settings{.lanBase = base,
                          .wanBase = base,
                          .ownHost = "localhost",
                          .lanTLSPort = "1",
                          .ipInfoBase = base,
                          .ooklaListBase = base,
                          .downloadBase = base + "/download/"};
}

// Real stream counts and sizes, shorter phases: only the abort is measured.
torvak::Profile shortPhases(const torvak::Profile& p) {
  torvak::Profile q = p;
  q.Duration = 2s;
  q.Grace = 500ms;
  return q;
}

// Replaces the fault rules of a --test-mode server ("[]" clears them).
bool setFaults(const std::string& base, const std::string& rules) {
  auto ctx = torvak::Context::background();
  size_t off = 0;
  // Hands out the body in pieces and returns 0 once it is used up: 10 bytes with a 4-byte buffer
  // go out as 4, 4, 2, then 0. It holds references to the rules and the offset, so both must live
  // until the fetch is over.
  auto reader = [&rules, &off](char* buf, size_t cap) {
    size_t n = std::min(cap, rules.size() - off);
    std::copy_n(rules.data() + off, n, buf);
    off += n;
    return n;
  };
  auto [req, err] =
      torvak::newRequest(ctx, "POST", base + "/__test/faults", reader, static_cast<int64_t>(rules.size()));
  if (err) return false;
  req.setHeader("Content-Type", "application/json");
  auto transport = torvak::newTransport();
  torvak::http::Client client(*transport, 5s);
  std::string answer;
  auto [resp, sendErr] = client.fetch(req, answer, 4096);
  // The status counts only when sending worked; any answer other than 200 means the rules cannot
  // be relied on.
  if (sendErr || resp.status != 200) {
    std::fprintf(stderr, "stop_latency: POST /__test/faults: %s %s\n",
                 sendErr ? sendErr.text().c_str() : std::to_string(resp.status).c_str(), answer.c_str());
    return false;
  }
  return true;
}

// Applied to both servers given on the command line. An empty string or an https address matches
// no prefix and is refused.
bool loopbackBase(const std::string& base) {
  for (std::string_view prefix : {"http://127.", "http://[::1]", "http://localhost"})
    if (base.starts_with(prefix)) return true;
  return false;
}

// One abort; the latency in milliseconds, or nothing when the run did not reach the phase.
std::optional<double> abortOnce(torvak::App& app, TimingShell& shell, const Case& c) {
  shell.reset();
  const auto startBy = torvak::monoNow() + 10s;
  // A refused start is tried again every 5 ms for up to 10 s, so a run that follows closely on the
  // previous one is not lost at the first refusal.
  while (!app.StartTest("lan", "torvak")) {
    if (torvak::monoNow() > startBy) {
      std::fprintf(stderr, "stop_latency: %s: StartTest refused\n", c.name.c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  // An end event also stops this wait, so a test that fails early is reported at once instead of
  // after 60 s.
  auto trigger = shell.waitForPhaseOrEnd(c.phase, 60s);
  if (!trigger || trigger->name != "progress") {
    std::fprintf(stderr, "stop_latency: %s: phase not reached (%s)\n", c.name.c_str(),
                 trigger ? trigger->name.c_str() : "timeout");
    // The run is given up, but it is still stopped and waited for, so that it does not run on into
    // the next one.
    app.AbortTest();
    shell.waitForEnd(30s);
    return std::nullopt;
  }
  if (c.settle.count() > 0) std::this_thread::sleep_for(c.settle);
  // Read after the settle wait and before the call, so the latency leaves out the former and
  // includes any time AbortTest itself takes.
  const auto abortAt = torvak::monoNow();
  app.AbortTest();
  // Checked after the abort so that the check cannot delay it; the time stamp keeps out events
  // that arrived since. Cases without a check skip this.
  if (c.stalled && !c.stalled(shell.eventsBefore(abortAt))) {
    std::fprintf(stderr, "stop_latency: %s: the server did not hold the test up\n", c.name.c_str());
    shell.waitForEnd(30s);
    return std::nullopt;
  }
  auto end = shell.waitForEnd(30s);
  // A test that finished by itself just before the abort shows up here as "done" or "failed" and
  // gives no figure.
  if (!end || end->name != "aborted") {
    std::fprintf(stderr, "stop_latency: %s: ended with %s\n", c.name.c_str(),
                 end ? end->name.c_str() : "timeout");
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(end->at - abortAt).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  std::string faultBase;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--base") {
      base = argv[i + 1];
    } else if (arg == "--fault-base") {
      faultBase = argv[i + 1];
    } else if (arg == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // The parity test catches a last option without its value. Text that is not a number makes runs
  // 0, which is refused too.
  if (argc % 2 == 0 || !loopbackBase(base) || (!faultBase.empty() && !loopbackBase(faultBase)) || runs < 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  torvak::initEngine();

  std::vector<Case> cases = {
      {"detect", "detect", "", 0ms, {}},
      {"ping", "ping", "", 0ms, {}},
      {"download", "download", "", 0ms, {}},
      {"upload", "upload", "", 0ms, {}},
  };
  if (!faultBase.empty()) {
    // getIP.php stalls: the information step has not finished when the abort comes.
    cases.push_back({"detect-stalled", "detect", R"([{"path":"/backend/getIP.php","delayMs":3000}])", 200ms,
                     [](const std::vector<Event>& ev) {
                       // An "info" event before the abort would mean the answer had already come,
                       // so the delay was not in effect.
                       return std::none_of(ev.begin(), ev.end(),
                                           [](const Event& e) { return e.name == "info"; });
                     }});
    // The warm-up and the first sample pass, so the first progress arrives; the next sample stalls.
    cases.push_back({"ping-stalled", "ping",
                     R"([{"path":"/backend/empty.php","method":"GET","delayMs":3000,"skip":2}])", 200ms,
                     [](const std::vector<Event>& ev) { return countProgress(ev, "ping") == 1; }});
    // Every download answer stalls: no byte has arrived when the abort comes.
    cases.push_back({"download-stalled", "download", R"([{"path":"/backend/garbage.php","delayMs":3000}])",
                     200ms, [](const std::vector<Event>& ev) {
                       // The count is needed because all_of is true for an empty list. Events
                       // without a speed carry 0 and do not disturb the test.
                       return countProgress(ev, "download") > 0 &&
                              std::all_of(ev.begin(), ev.end(), [](const Event& e) { return e.mbps == 0; });
                     }});
  }

  int failures = 0;
  for (const auto& c : cases) {
    const std::string& server = c.faults.empty() ? base : faultBase;
    // Without its rules a stalled case would measure the plain server, so the whole program ends
    // here.
    if (!c.faults.empty() && !setFaults(server, c.faults)) return 1;
    TimingShell shell;
    std::vector<double> ms;
    {
      // One App serves all runs of a case. It is destroyed at the end of this block, before the
      // shell it reports to and before the fault rules are cleared.
      torvak::App app(shell, loopbackSettings(server), shortPhases);
      app.startup(torvak::Context::background());
      for (int k = 0; k < runs; ++k) {
        if (auto v = abortOnce(app, shell, c)) ms.push_back(*v);
      }
    }
    if (!c.faults.empty()) setFaults(server, "[]");
    // A case that lost some of its runs still prints figures for the others, but makes the exit
    // status 1.
    if (static_cast<int>(ms.size()) != runs) ++failures;
    if (ms.empty()) {
      std::printf("case=%s runs=0\n", c.name.c_str());
      continue;
    }
    // Sorting a copy keeps all_ms in run order, so a slow first run stays visible.
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // Five runs give the third value; four runs of 10, 20, 30 and 40 give (20 + 30) / 2 = 25.
    const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                            : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    std::printf("case=%s runs=%zu median_ms=%.1f max_ms=%.1f all_ms=", c.name.c_str(), ms.size(), median,
                sorted.back());
    for (size_t i = 0; i < ms.size(); ++i) std::printf("%s%.1f", i ? "," : "", ms[i]);
    std::printf("\n");
    // Lets each case's line appear as soon as it is ready, even when the output goes to a pipe or
    // a file.
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
