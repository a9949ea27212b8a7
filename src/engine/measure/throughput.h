// Download and upload throughput: streams in parallel, sampled on the measuring task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "engine/measure/profile.h"
#include "engine/measure/progress.h"
#include "http/http.h"

namespace torvak {

// Each gives the phase's rate in Mbit/s. With `loaded`, latency probes run beside the streams on a
// connection of their own and their counted round trips (ms) end up there.
Expected<double> MeasureDownload(const Context& ctx, const OnProgress& onProgress, const Profile& p,
                                 std::vector<double>* loaded = nullptr);
Expected<double> MeasureUpload(const Context& ctx, const OnProgress& onProgress, const Profile& p,
                               std::vector<double>* loaded = nullptr);

// The shared counters of one throughput phase.
struct phaseStats {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> errs{0};
  std::atomic<int64_t> rejected{0};
  std::atomic<int64_t> s429{0};
  std::atomic<int64_t> unreachable{0};  // streams whose last attempt reached no server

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

Expected<double> runPhase(const Context& ctx, TestPhase phase, int64_t streams, const PhaseWorker& worker,
                          const OnProgress& onProgress, const Profile& p,
                          std::vector<double>* loaded = nullptr);

// The verdict on a finished phase's counters (the first rule that applies).
Expected<double> phaseVerdict(const Context& ctx, const phaseStats& st, int64_t streams, bool tolerateRejects,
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
