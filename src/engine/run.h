// One complete test, reported through events.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "engine/measure/profile.h"
#include "engine/records.h"
#include "engine/settings.h"

namespace torvak {

// Sends one page event; payload absent for events without data. Called on the test's task.
using Emit = std::function<void(const std::string& name, const std::optional<Json>& payload)>;

// Detection, connection information, target, measuring, link warning, submission; ends with exactly
// one of "done", "failed" or "aborted". The detected profile is handed to adjust, when given, before
// anything uses it: tests and benchmarks shorten the phases that way.
void RunTest(const Context& ctx, const std::string& mode, const std::string& target, const Emit& emit,
             const Settings& s, const ProfileAdjust& adjust = {});

// "https://" or "http://" removed from the front of a base address.
std::string hostOf(const std::string& base);
// Local date and time as "2025-03-07 09:05:03".
std::string localTimestamp();

}  // namespace torvak
