// Chooses between the LAN server and the internet server, and says why. Never fails: any doubt
// leads to the Internet profile.
#pragma once

#include <string>
#include <utility>

#include "core/context.h"
#include "engine/measure/profile.h"
#include "engine/settings.h"

namespace torvak {

// mode "lan" or "wan" forces the profile; anything else detects automatically.
Profile DetectProfile(const Context& ctx, const std::string& mode, const Settings& s);
// True when the LAN server is usable; the text says why either way.
std::pair<bool, std::string> VerifyLAN(const Context& ctx, const Settings& s);
// True when the LAN server answers its probe with 200 within 700 ms.
bool lanReachable(const Context& ctx, const Settings& s);
// The local address the system would use toward the host of base; empty when unknown.
std::string localIPFor(const std::string& base);
bool inHomeNets(const std::string& address);

}  // namespace torvak
