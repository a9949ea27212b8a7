// Latency and jitter of a server.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "engine/measure/profile.h"
#include "engine/measure/progress.h"

namespace torvak {

struct PingFigures {
  double pingMs = 0;
  double jitterMs = 0;
};

// The running latency figures of one MeasurePing call.
struct pingStats {
  double minimum = -1;  // smallest counted round trip; -1: none yet
  double jitter = 0;
  double previous = -1;  // round trip of the last counted sample; -1: none yet

  // Counts one round trip: a rise of the differences is followed quickly, a fall slowly.
  void add(double rtt);
};

// Minimum round trip and smoothed jitter over PingSamples timed GETs after one warm-up.
Expected<PingFigures> MeasurePing(const Context& ctx, const OnProgress& onProgress, const Profile& p);

}  // namespace torvak
