/*
 * Times GETs one after another on one client and folds each round trip into a running minimum and
 * jitter, reporting them after every counted sample. A failed request costs only its own sample;
 * the phase fails when the context is found ended before a request or when nothing was counted.
 */
#include "engine/measure/ping.h"

#include <chrono>
#include <cmath>

#include "core/scope_exit.h"
#include "core/texts.h"
#include "engine/random.h"
#include "engine/request.h"

namespace torvak {

using namespace std::chrono_literals;

void pingStats::add(double rtt) {
  if (minimum < 0 || rtt < minimum) minimum = rtt;
  if (previous >= 0) {
    double d = std::abs(rtt - previous);
    // From jitter 2, a difference of 10 gives 0.6 + 7 = 7.6, while a difference of 1 gives 1.6 +
    // 0.2 = 1.8.
    jitter = d > jitter ? 0.3 * jitter + 0.7 * d : 0.8 * jitter + 0.2 * d;
  }
  previous = rtt;
}

Expected<PingFigures> MeasurePing(const Context& ctx, const OnProgress& onProgress, const Profile& p) {
  auto transport = newTransport();
  ScopeExit closeIdle([&transport] { transport->closeIdleConnections(); });
  http::Client client(*transport, 5s);

  pingStats stats;
  int64_t counted = 0;
  Error lastErr;
  const std::string base = p.pingURL();
  // Runs up to and including PingSamples, since round 0 is the warm-up: 12 samples mean 13 rounds.
  for (int64_t i = 0; i <= p.PingSamples; ++i) {
    if (auto e = ctx.err()) return {{}, e};
    auto [req, buildErr] = newRequest(ctx, "GET", base + nocache());
    if (buildErr) {
      lastErr = buildErr;
      continue;
    }
    double t0 = hiResMs();
    auto [resp, err] = client.drain(req);
    if (err) {
      lastErr = err;
      continue;
    }
    double rtt = hiResMs() - t0;
    if (i == 0) continue;  // warm-up: opens the connection, never counted
    stats.add(rtt);
    if (onProgress)
      onProgress(Progress{TestPhase::Ping, 0, stats.minimum, stats.jitter,
                          static_cast<double>(i) / static_cast<double>(p.PingSamples)});
    ctx.waitFor(50ms);
    ++counted;
  }
  if (counted > 0) return {{stats.minimum, stats.jitter}, {}};
  return {{}, lastErr ? lastErr : Error::make(texts::kPingFailed)};
}

}  // namespace torvak
