// The three measuring phases against one profile, in order.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "engine/measure/profile.h"
#include "engine/measure/progress.h"
#include "engine/records.h"

namespace torvak {

// Names the phase in which a measurement failed; the phase's error stays reachable as the cause.
Error phaseErr(const std::string& phase, const Error& err);

// Measures latency, download and upload against one profile into the result.
Error measureProfile(const Context& ctx, Result& result, const OnProgress& onProgress, const Profile& p);

}  // namespace torvak
