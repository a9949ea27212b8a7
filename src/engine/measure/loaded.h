// Latency while a throughput phase loads the line: probes on a connection of their own beside the
// measuring streams, and the figures and grade made from their round trips.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "engine/measure/profile.h"
#include "engine/records.h"

namespace torvak {

// Pace of the probes, and the longest a probe may take; one that takes longer counts at this time, so a
// line whose queues swallow probes cannot look good.
inline constexpr Duration kProbeInterval = std::chrono::milliseconds(100);
inline constexpr Duration kProbeTimeout = std::chrono::seconds(3);

// Sends the profile's latency request every kProbeInterval on a connection of its own until the phase
// context ends. Probes sent within the profile's warm-up are not counted, as the throughput figures do
// not count it; a probe cut off by the end of the phase is not counted either.
class loadProbe {
 public:
  loadProbe(const Context& phaseCtx, const Profile& p);
  ~loadProbe();
  loadProbe(const loadProbe&) = delete;
  loadProbe& operator=(const loadProbe&) = delete;

  // The counted round trips in milliseconds; waits for the probing to end with the phase context.
  std::vector<double> finish();

 private:
  void run(Context phaseCtx, Profile p);

  std::vector<double> samples_;
  std::thread thread_;
};

// Median, 90th percentile, increase of the median over the idle ping and round trips per minute; all
// zero without samples.
LoadedLatency loadedFigures(std::vector<double> samples, double idlePingMs);

// "A+", "A", "B", "C", "D" or "F" from the average increase of the two directions; empty when either
// direction has no figure.
std::string bloatGrade(const LoadedLatency& download, const LoadedLatency& upload);

}  // namespace torvak
