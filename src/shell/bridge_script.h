// The page's side of the bridge: window.App, installed as a user script before the page's own script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/torvak.h"

namespace torvak::shell {

// Name of the script message channel the page posts its calls on.
inline constexpr const char* kBridgeChannel = "torvak";

// How the script talks to its shell: WebKit's script message handler (GTK) or WebView2's
// window.chrome.webview. Everything else of the script is the same.
enum class Transport { WebKit, WebView2 };

// The script; ownHost becomes window.TORVAK_OWN_HOST and the engine's platformName()
// window.TORVAK_PLATFORM.
std::string bridgeScript(const std::string& ownHost, Transport transport);

// The shell's messages to the script, one JSON object each, the same on both transports. The page's
// promise for call id settles with the answer; an event reaches its listeners with its payload, or with
// no argument when it has none.
//   {"reply": 7, "ok": true, "args": [value]}   ("args": [] for a method without a result)
//   {"reply": 7, "ok": false, "args": ["why"]}
//   {"event": "progress", "args": [payload]}    ("args": [] for an event without payload)
std::string replyMessage(int64_t id, const BridgeAnswer& answer);
std::string eventMessage(const std::string& name, const std::optional<Json>& payload);

}  // namespace torvak::shell
