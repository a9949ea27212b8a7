/*
 * Measures throughput by letting several worker threads move data in parallel while the calling
 * thread samples a shared byte counter. MeasureDownload and MeasureUpload supply the worker,
 * runPhase owns the threads, client, counters and optional latency probe, and phaseVerdict turns
 * the final counters into a rate or an error. Workers report to the sampler through phaseStats and
 * stop when the phase context ends. That context has to end before the threads and the probe can
 * be joined.
 */
#include "engine/measure/throughput.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/texts.h"
#include "engine/measure/loaded.h"
#include "engine/random.h"
#include "engine/request.h"

namespace torvak {

using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 200ms;
constexpr auto kStreamStagger = 50ms;
constexpr auto kPauseAfterError = 200ms;
constexpr auto kPauseAfterReject = 500ms;
// A server that went away: no byte for this long while every stream fails to reach it ends the phase
// at once, rather than at its end with the gauge sinking as if the line had slowed down.
constexpr auto kGoneAfter = 2s;

// Decimal megabits: 25,000,000 bytes in 2 s are 100 Mb/s. Callers check that secs is above zero.
double mbps(int64_t bytes, double secs) {
  return static_cast<double>(bytes) * 8.0 / secs / 1e6;
}

void countReject(phaseStats& st, const char* direction, int status) {
  st.rejected.fetch_add(1);
  if (status == 429) st.s429.fetch_add(1);
  st.setLastErr(Error::make(texts::serverRejected(direction, status)));
}

void countError(phaseStats& st, const Error& err) {
  st.errs.fetch_add(1);
  st.setLastErr(err);
}

// Counts a stream in phaseStats::unreachable while its last attempt reached no server.
class UnreachableMark {
 public:
  explicit UnreachableMark(phaseStats& st) : st_(st) {}
  ~UnreachableMark() { set(false); }
  UnreachableMark(const UnreachableMark&) = delete;
  UnreachableMark& operator=(const UnreachableMark&) = delete;

  void set(bool unreachable) {
    // Repeated results change nothing, so one stream adds at most 1 to the shared count however
    // often it fails in a row.
    if (unreachable == on_) return;
    on_ = unreachable;
    st_.unreachable.fetch_add(unreachable ? 1 : -1);
  }

 private:
  phaseStats& st_;
  bool on_ = false;
};

// Every stream fails to reach the server and has failed more than once in all (the verdict's own rule
// for repeated errors), and nothing has arrived for a while.
bool serverGone(const phaseStats& st, int64_t streams, MonoClock::duration still) {
  // With 8 streams all 8 must be marked and at least 9 errors counted, so one failed attempt per
  // stream is not enough.
  return still >= kGoneAfter && st.unreachable.load() >= streams && st.errs.load() > streams;
}

}  // namespace

// Copies from off and goes back to the start of src at its end: with 10 source bytes, off 7 and n
// 5 it copies 3, then 2, and leaves off at 2. src must not be empty and off must lie inside it, or
// the loop could not advance. Returns 0 once remain is used up.
size_t uploadBody::read(char* p, size_t cap) {
  if (remain <= 0) return 0;
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), remain));
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min(n - done, src.size() - off);
    std::memcpy(p + done, src.data() + off, chunk);
    done += chunk;
    off = (off + chunk) % src.size();
  }
  remain -= static_cast<int64_t>(n);
  sent += static_cast<int64_t>(n);
  // Counted as the bytes are handed out, so the gauge moves during a body; sent lets the worker
  // take them back later.
  st->bytes.fetch_add(static_cast<int64_t>(n));
  return n;
}

// Half of the last digit shown (two decimals).
constexpr double kLeastRateMbps = 0.005;

Expected<double> phaseVerdict(const Context& ctx, const phaseStats& st, int64_t streams, bool tolerateRejects,
                              int64_t finalBytes, double rate) {
  // The outer context comes first, so a cancelled test reports that and not the errors it caused.
  // Rejections, then repeated errors, outrank a good rate.
  if (auto e = ctx.err()) return {0, e};
  const int64_t rejected = st.rejected.load();
  const int64_t errs = st.errs.load();
  const int64_t s429 = st.s429.load();
  const Error last = st.lastErr();
  if (rejected > 0 && !tolerateRejects) {
    if (s429 > 0) return {0, Error::make(texts::rateLimitedTimes(rejected))};
    return {0, Error::wrapText(texts::unreliable(last.text(), rejected), last)};
  }
  // With 8 streams, 8 errors still allow a rate and the ninth fails the phase, even if data
  // arrived.
  if (errs > streams) return {0, Error::wrapText(texts::repeatedErrors(errs, last.text()), last)};
  // A rate that reads 0.00 Mb/s is no measurement: it fails as a phase that moved nothing.
  if (finalBytes > 0 && rate >= kLeastRateMbps) return {rate, {}};
  // Reached with a 429 only when rejects are tolerated, as countReject raises both counters.
  if (s429 > 0) return {0, Error::make(texts::kRateLimited)};
  if (last) return {0, last};
  return {0, Error::make(texts::kNoData)};
}

Expected<double> runPhase(const Context& ctx, TestPhase phase, int64_t streams, const PhaseWorker& worker,
                          const OnProgress& onProgress, const Profile& p, std::vector<double>* loaded) {
  auto transport = newTransport(static_cast<int>(streams));
  http::Client client(*transport, Duration{0});
  phaseStats st;
  auto [phaseCtx, cancelPhase] = Context::withTimeout(ctx, p.Duration);
  std::optional<loadProbe> probe;
  if (loaded) probe.emplace(phaseCtx, p);

  std::vector<std::thread> tasks;
  tasks.reserve(static_cast<size_t>(std::max<int64_t>(streams, 0)));
  for (int64_t k = 0; k < streams; ++k) {
    tasks.emplace_back([&, k, pc = phaseCtx] {
      // Starts are spread out, stream 3 by 150 ms; a stream whose phase ends during the wait skips
      // its work.
      if (k == 0 || !pc.waitFor(k * kStreamStagger)) worker(pc, client, st);
    });
  }
  const auto start = monoNow();

  std::optional<MonoClock::time_point> windowStart;
  int64_t base = 0;
  double rate = 0;
  int64_t lastBytes = 0;
  auto lastMoved = start;
  auto nextTick = start + kTick;
  while (!phaseCtx.waitUntil(nextTick)) {
    const auto t = monoNow();
    while (nextTick <= t) nextTick += kTick;  // a late sampler drops ticks, it does not bunch them
    const double elapsed = seconds(t - start);
    const int64_t current = st.bytes.load();
    if (current != lastBytes) {
      lastBytes = current;
      lastMoved = t;
    } else if (serverGone(st, streams, t - lastMoved)) {
      break;
    }
    // The warm-up shows the average since the start. The first tick at or after Grace opens the
    // window, and from then on only bytes beyond base count: 50,000,000 at the opening and
    // 250,000,000 two seconds later give 800 Mb/s.
    if (windowStart) {
      double span = seconds(t - *windowStart);
      if (span > 0) rate = mbps(current - base, span);
    } else if (t - start < p.Grace) {
      if (elapsed > 0) rate = mbps(current, elapsed);
    } else {
      windowStart = t;
      base = current;
    }
    double fraction = std::min(1.0, elapsed / seconds(p.Duration));
    if (onProgress) onProgress(Progress{phase, rate, 0, 0, fraction});
  }

  // The last tick is older than the phase's end, so the rate is taken once more here. A phase that
  // ended before the window opened keeps its warm-up rate.
  const auto end = monoNow();
  const int64_t finalBytes = st.bytes.load();
  if (windowStart) {
    double span = seconds(end - *windowStart);
    if (span > 0) rate = mbps(finalBytes - base, span);
  }
  // Needed after the early break, where the context is still running and the joins below would
  // wait for its time-out. The workers hold references to client and st, so they are joined before
  // either goes away.
  cancelPhase();
  for (auto& t : tasks) t.join();
  if (probe) *loaded = probe->finish();
  transport->closeIdleConnections();
  return phaseVerdict(ctx, st, streams, p.TolerateRejects, finalBytes, rate);
}

Expected<double> MeasureDownload(const Context& ctx, const OnProgress& onProgress, const Profile& p,
                                 std::vector<double>* loaded) {
  const std::string url = p.dlURL();
  auto worker = [&url](const Context& pc, const http::Client& client, phaseStats& st) {
    UnreachableMark mark(st);
    while (!pc.done()) {
      auto [req, buildErr] = newRequest(pc, "GET", url + nocache());
      if (buildErr) {
        countError(st, buildErr);
        pc.waitFor(kPauseAfterError);
        continue;
      }
      // Counts each chunk on arrival, so the sampler sees progress inside a large file. Relaxed
      // order is enough, as no other data is published through the counter.
      auto [resp, err] = client.send(
          req, [](int status) { return status == 200; },
          [&st](const char*, size_t n) {
            st.bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
            return true;
          });
      mark.set(err && err.is(ErrorKind::Unreachable));
      if (err) {
        // The phase's end cuts off a running transfer; that is no error to count, and the loop
        // condition then stops the stream.
        if (isCtxErr(err, pc)) continue;
        countError(st, err);
        pc.waitFor(kPauseAfterError);
      } else if (resp.status != 200) {
        countReject(st, "download", resp.status);
        pc.waitFor(kPauseAfterReject);
      }
    }
  };
  return runPhase(ctx, TestPhase::Download, p.DLStreams, worker, onProgress, p, loaded);
}

Expected<double> MeasureUpload(const Context& ctx, const OnProgress& onProgress, const Profile& p,
                               std::vector<double>* loaded) {
  const std::string url = p.ulURL();
  const int64_t bodySize = p.ULBodyMB * 1048576;
  auto worker = [&url, bodySize](const Context& pc, const http::Client& client, phaseStats& st) {
    auto payload = randomPayload();
    size_t offset = static_cast<size_t>(randBelow(payload.size()));
    UnreachableMark mark(st);
    while (!pc.done()) {
      uploadBody body{payload, offset, bodySize, 0, &st};
      auto [req, buildErr] = newRequest(
          pc, "POST", url + nocache(), [&body](char* buf, size_t cap) { return body.read(buf, cap); },
          bodySize);
      if (buildErr) {
        countError(st, buildErr);
        pc.waitFor(kPauseAfterError);
        continue;
      }
      req.setHeader("Content-Type", "application/octet-stream");
      auto [resp, err] = client.drain(req);
      mark.set(err && err.is(ErrorKind::Unreachable));
      if (err) {
        // A body cut off by the end of the phase stays counted; one lost to a failure does not.
        if (!isCtxErr(err, pc)) {
          // Takes back exactly what this body added through read, so bytes of a failed request do
          // not raise the rate.
          st.bytes.fetch_sub(body.sent);
          countError(st, err);
          pc.waitFor(kPauseAfterError);
        }
      } else if (resp.status != 200) {
        st.bytes.fetch_sub(body.sent);
        countReject(st, "upload", resp.status);
        pc.waitFor(kPauseAfterReject);
      }
      offset = body.off;
    }
  };
  return runPhase(ctx, TestPhase::Upload, p.ULStreams, worker, onProgress, p, loaded);
}

}  // namespace torvak
