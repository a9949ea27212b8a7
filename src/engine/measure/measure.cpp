/*
 * Runs latency, download and upload in sequence and writes each figure into the caller's result
 * before checking that phase's error. The first failure ends the run, wrapped with the phase's
 * name. The idle ping has to come first, because both loaded latency figures are measured against
 * it.
 */
#include "engine/measure/measure.h"

#include "core/texts.h"
#include "engine/measure/loaded.h"
#include "engine/measure/ping.h"
#include "engine/measure/throughput.h"

namespace torvak {

Error phaseErr(const std::string& phase, const Error& err) {
  return Error::wrap(phase, err);
}

Error measureProfile(const Context& ctx, Result& result, const OnProgress& onProgress, const Profile& p) {
  auto ping = MeasurePing(ctx, onProgress, p);
  result.PingMs = ping.value.pingMs;
  result.JitterMs = ping.value.jitterMs;
  if (ping.err) return phaseErr(texts::kPing, ping.err);

  std::vector<double> loaded;
  auto dl = MeasureDownload(ctx, onProgress, p, &loaded);
  result.DLMbps = dl.value;
  if (dl.err) return phaseErr(texts::kDownload, dl.err);
  result.LoadedDL = loadedFigures(std::move(loaded), result.PingMs);
  if (onProgress) onProgress(Progress{TestPhase::DownloadDone, result.DLMbps, 0, 0, 0});

  // The vector was moved from above; runPhase assigns it afresh, so no download samples reach the
  // upload's figures.
  auto ul = MeasureUpload(ctx, onProgress, p, &loaded);
  result.ULMbps = ul.value;
  if (ul.err) return phaseErr(texts::kUpload, ul.err);
  result.LoadedUL = loadedFigures(std::move(loaded), result.PingMs);
  result.BloatGrade = bloatGrade(result.LoadedDL, result.LoadedUL);
  return {};
}

}  // namespace torvak
