// The page's side of the bridge: window.App, installed as a user script before the page's own script.
#pragma once

#include <string>

namespace torvak::shell {

// Name of the script message channel the page posts its calls on.
inline constexpr const char* kBridgeChannel = "torvak";

// The script; ownHost becomes window.TORVAK_OWN_HOST and the engine's platformName()
// window.TORVAK_PLATFORM.
std::string bridgeScript(const std::string& ownHost);

}  // namespace torvak::shell
