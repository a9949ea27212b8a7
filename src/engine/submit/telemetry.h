// Saves a finished result to the own server's history.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "engine/measure/profile.h"
#include "engine/records.h"
#include "engine/settings.h"

namespace torvak {

// On success fills TestID, ShareURL and ImageURL of the result.
Error SendTelemetry(const Context& ctx, Result& result, const Profile& profile, const IPInfo& info,
                    const Settings& s);

}  // namespace torvak
