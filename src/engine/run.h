// One complete test, reported through events.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "engine/measure.h"
#include "engine/profile.h"
#include "engine/records.h"
#include "engine/settings.h"

namespace torvak {

// Sends one page event; payload absent for events without data. Called on the test's task.
using Emit = std::function<void(const std::string& name, const std::optional<Json>& payload)>;
using OnTarget = std::function<void(const std::string& name, const std::string& host)>;

// Names the phase in which a measurement failed; the phase's error stays reachable as the cause.
Error phaseErr(const std::string& phase, const Error& err);

// Measures latency, download and upload against one profile into the result.
Error measureProfile(const Context& ctx, Result& result, const OnProgress& onProgress, const Profile& p);

// Detection, connection information, target, measuring, link warning, submission; ends with exactly
// one of "done", "failed" or "aborted". The detected profile is handed to adjust, when given, before
// anything uses it: tests and benchmarks shorten the phases that way.
using ProfileAdjust = std::function<Profile(const Profile&)>;
void RunTest(const Context& ctx, const std::string& mode, const std::string& target, const Emit& emit,
             const Settings& s, const ProfileAdjust& adjust = {});

// The Ookla path: chooses a server for the sponsor (empty: any), announces it and measures it. adjust,
// when given, shortens the chosen server's profile as RunTest's does the detected one.
Error RunOokla(const Context& ctx, const std::string& sponsor, Result& result, const OnProgress& onProgress,
               const OnTarget& onTarget, const Settings& s, const ProfileAdjust& adjust = {});

// "https://" or "http://" removed from the front of a base address.
std::string hostOf(const std::string& base);
// Local date and time as "2025-03-07 09:05:03".
std::string localTimestamp();

}  // namespace torvak
