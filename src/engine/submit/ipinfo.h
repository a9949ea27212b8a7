// Connection information: local and public address, provider, place and the local link.
#pragma once

#include "core/context.h"
#include "engine/measure/profile.h"
#include "engine/records.h"
#include "engine/settings.h"

namespace torvak {

// Asks the own server and the public IP-information service in parallel. Never fails: whatever
// cannot be learnt stays empty.
IPInfo FetchIPInfo(const Context& ctx, const Profile& profile, const Settings& s);

}  // namespace torvak
