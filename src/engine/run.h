// One complete test, reported through events.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "engine/events.h"
#include "engine/measure/profile.h"
#include "engine/settings.h"

namespace torvak {

// Detection, connection information, target, measuring, link warning, submission, reported to events
// on the calling task; ends with exactly one of onDone, onFailed or onAborted. The detected profile is handed
// to adjust, when given, before anything uses it: tests and benchmarks shorten the phases that way.
void RunTest(const Context& ctx, const std::string& mode, const std::string& target, TestEvents& events,
             const Settings& s, const ProfileAdjust& adjust = {});

// "https://" or "http://" removed from the front of a base address.
std::string hostOf(const std::string& base);

}  // namespace torvak
