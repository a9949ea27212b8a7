// The measuring phases of a test: latency, download, upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "engine/profile.h"
#include "http/http.h"

namespace torvak {

// phase, Mbps, ping ms, jitter ms, fraction. Called on the measuring task only.
using OnProgress = std::function<void(const std::string&, double, double, double, double)>;

struct PingResult {
  double pingMs = 0;
  double jitterMs = 0;
  Error err;
};

struct Throughput {
  double mbps = 0;
  Error err;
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
PingResult MeasurePing(const Context& ctx, const OnProgress& onProgress, const Profile& p);
Throughput MeasureDownload(const Context& ctx, const OnProgress& onProgress, const Profile& p);
Throughput MeasureUpload(const Context& ctx, const OnProgress& onProgress, const Profile& p);

// The shared counters of one throughput phase.
struct phaseStats {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> errs{0};
  std::atomic<int64_t> rejected{0};
  std::atomic<int64_t> s429{0};

  void setLastErr(Error e) {
    std::lock_guard lk(mu_);
    lastEr_ = std::move(e);
  }
  Error lastErr() const {
    std::lock_guard lk(mu_);
    return lastEr_;
  }

 private:
  mutable std::mutex mu_;
  Error lastEr_;
};

// One stream's work: runs until the phase context is done.
using PhaseWorker = std::function<void(const Context& phaseCtx, const http::Client& client, phaseStats& st)>;

Throughput runPhase(const Context& ctx, const std::string& phase, int64_t streams, const PhaseWorker& worker,
                    const OnProgress& onProgress, const Profile& p);

// The verdict on a finished phase's counters (the first rule that applies).
Throughput phaseVerdict(const Context& ctx, const phaseStats& st, int64_t streams, bool tolerateRejects,
                        int64_t finalBytes, double rate);

// Reader of one upload body cut from the shared random payload, wrapping around its end.
struct uploadBody {
  std::span<const uint8_t> src;
  size_t off = 0;
  int64_t remain = 0;
  int64_t sent = 0;
  phaseStats* st = nullptr;

  size_t read(char* p, size_t cap);
};

}  // namespace torvak
