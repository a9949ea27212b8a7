#include "engine/measure/measure.h"

#include "engine/measure/ping.h"
#include "engine/measure/throughput.h"

namespace torvak {

Error phaseErr(const std::string& phase, const Error& err) {
  return Error::wrap(phase, err);
}

Error measureProfile(const Context& ctx, Result& result, const OnProgress& onProgress, const Profile& p) {
  auto ping = MeasurePing(ctx, onProgress, p);
  result.PingMs = ping.pingMs;
  result.JitterMs = ping.jitterMs;
  if (ping.err) return phaseErr("Ping", ping.err);

  auto dl = MeasureDownload(ctx, onProgress, p);
  result.DLMbps = dl.mbps;
  if (dl.err) return phaseErr("Stahování", dl.err);
  if (onProgress) onProgress(Progress{TestPhase::DownloadDone, result.DLMbps, 0, 0, 0});

  auto ul = MeasureUpload(ctx, onProgress, p);
  result.ULMbps = ul.mbps;
  if (ul.err) return phaseErr("Odesílání", ul.err);
  return {};
}

}  // namespace torvak
