/*
 * Runs a test from detection to submission, handing the output of one stage to the next. The
 * detected profile decides where connection details are fetched, and the target decides whether
 * the Ookla path or the profile's own server fills the shared Result. A measuring error ends the
 * test through one local handler, while a submission error merely becomes text in the Result.
 */
#include "engine/run.h"

#include "core/clock.h"
#include "engine/detect/detect.h"
#include "engine/link/link.h"
#include "engine/measure/measure.h"
#include "engine/ookla/ookla.h"
#include "engine/submit/ipinfo.h"
#include "engine/submit/telemetry.h"

namespace torvak {

namespace {

// The innermost cause: for a transport's failure the library's own text, which the user's short
// message leaves out. Empty when the message already says it.
std::string technicalDetail(const std::string& message, const Error& err) {
  Error root = err;
  while (root.cause()) root = root.cause();
  return message.find(root.text()) == std::string::npos ? root.text() : std::string();
}

}  // namespace

std::string hostOf(const std::string& base) {
  for (const char* scheme : {"https://", "http://"}) {
    std::string s(scheme);
    if (base.rfind(s, 0) == 0) return base.substr(s.size());
  }
  return base;
}

void RunTest(const Context& ctx, const std::string& mode, const std::string& target, TestEvents& events,
             const Settings& s, const ProfileAdjust& adjust) {
  const OnProgress onProgress = [&events](const Progress& p) { events.onProgress(p); };
  auto fail = [&](const std::string& message, const Error& err) {
    // The context is asked first because a cancelled call also comes back as an error, which must
    // not be shown as a failure.
    if (ctx.done())
      events.onAborted();
    else
      events.onFailed(message, technicalDetail(message, err));
  };

  onProgress(Progress{TestPhase::Detect});
  Profile profile = DetectProfile(ctx, mode, s);
  if (adjust) profile = adjust(profile);
  IPInfo info = FetchIPInfo(ctx, profile, s);
  events.onInfo(info);

  Result result;
  result.Mode = profile.Name;
  result.Server = profile.Base;

  const auto& sponsors = ooklaSponsors();
  auto sponsor = sponsors.find(target);
  // "ookla" takes this path even without an entry in the map, then with an empty sponsor text. Any
  // other target needs a non-empty text; the rest, unknown names included, measure the profile's
  // server.
  if (target == "ookla" || (sponsor != sponsors.end() && !sponsor->second.empty())) {
    auto onTarget = [&events, &target](const std::string& name, const std::string& host) {
      events.onTarget(TargetInfo{target, name, host});
    };
    Error err = RunOokla(ctx, sponsor != sponsors.end() ? sponsor->second : std::string(), result, onProgress,
                         onTarget, s, adjust);
    // The prefix says where an error comes from; the choice's own texts already name Ookla.
    if (err)
      return fail(err.text().find("Ookla") == std::string::npos ? "Ookla: " + err.text() : err.text(), err);
  } else {
    result.TargetHost = hostOf(profile.Base);
    result.Target = "TORVAK " + profile.Name;
    events.onTarget(TargetInfo{"torvak", result.Target, result.TargetHost});
    if (Error err = measureProfile(ctx, result, onProgress, profile)) return fail(err.text(), err);
  }

  result.LinkWarning = LinkLimited(info.Link.get(), &result);
  onProgress(Progress{TestPhase::Telemetry});
  Error terr = SendTelemetry(ctx, result, profile, info, s);
  // A failed submission does not lose the measurement: its text is stored and onDone still
  // follows.
  result.Telemetry = terr ? terr.text() : "ok";
  result.FinishedAt = localTimestamp();
  events.onDone(result);
}

}  // namespace torvak
