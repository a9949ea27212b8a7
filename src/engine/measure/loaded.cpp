#include "engine/measure/loaded.h"

#include <algorithm>
#include <cmath>

#include "engine/random.h"
#include "engine/request.h"

namespace torvak {

namespace {

// A probe that failed without timing out (a reset, a refused connection) waits this long before the
// next one, so a server that refuses at once is not asked in a tight loop.
constexpr Duration kPauseAfterFailure = std::chrono::milliseconds(200);

double millis(Duration d) {
  return seconds(d) * 1000;
}

// The value at fraction q of the sorted samples, interpolated between neighbours.
double quantile(const std::vector<double>& sorted, double q) {
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<size_t>(std::floor(at));
  const size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

}  // namespace

loadProbe::loadProbe(const Context& phaseCtx, const Profile& p)
    : thread_([this, phaseCtx, p] { run(phaseCtx, p); }) {}

loadProbe::~loadProbe() {
  if (thread_.joinable()) thread_.join();
}

std::vector<double> loadProbe::finish() {
  if (thread_.joinable()) thread_.join();
  return std::move(samples_);
}

void loadProbe::run(Context phaseCtx, Profile p) {
  auto transport = newTransport(1);
  const http::Client client(*transport, kProbeTimeout);
  const std::string base = p.pingURL();
  const auto start = monoNow();
  auto next = start;
  while (!phaseCtx.waitUntil(next)) {
    const bool counted = monoNow() - start >= p.Grace;
    auto [req, buildErr] = newRequest(phaseCtx, "GET", base + nocache());
    if (buildErr) break;
    const double t0 = hiResMs();
    auto [resp, err] = client.drain(req);
    const double took = hiResMs() - t0;
    if (phaseCtx.done()) break;
    if (err && err.is(ErrorKind::Timeout)) {
      if (counted) samples_.push_back(millis(kProbeTimeout));
    } else if (err || resp.bodyErr || resp.status != 200) {
      if (phaseCtx.waitFor(kPauseAfterFailure)) break;
    } else if (counted) {
      // A fresh connection's set-up (after a time-out dropped the last one) is no round trip of the line.
      samples_.push_back(std::max(0.0, took - millis(resp.setup)));
    }
    // A probe slower than the pace delays the next one; the missed times are not made up in a burst.
    next += kProbeInterval;
    next = std::max(next, monoNow());
  }
  transport->closeIdleConnections();
}

LoadedLatency loadedFigures(std::vector<double> samples, double idlePingMs) {
  LoadedLatency l;
  if (samples.empty()) return l;
  std::sort(samples.begin(), samples.end());
  l.Samples = static_cast<int64_t>(samples.size());
  l.MedianMs = quantile(samples, 0.5);
  l.P90Ms = quantile(samples, 0.9);
  l.IncreaseMs = std::max(0.0, l.MedianMs - idlePingMs);
  l.RPM = l.MedianMs > 0 ? 60000.0 / l.MedianMs : 0;
  return l;
}

std::string bloatGrade(const LoadedLatency& download, const LoadedLatency& upload) {
  if (download.Samples == 0 || upload.Samples == 0) return "";
  const double increase = (download.IncreaseMs + upload.IncreaseMs) / 2;
  static constexpr struct {
    double below;
    const char* grade;
  } kGrades[] = {{5, "A+"}, {30, "A"}, {60, "B"}, {200, "C"}, {400, "D"}};
  for (const auto& g : kGrades) {
    if (increase < g.below) return g.grade;
  }
  return "F";
}

}  // namespace torvak
