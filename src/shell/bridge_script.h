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

// What the page is told of the build's settings.
struct PageFacts {
  std::string ownHost;     // window.TORVAK_OWN_HOST
  std::string historyUrl;  // window.TORVAK_HISTORY_URL: the result history's page on the own server

  static PageFacts of(const Settings& settings);
};

// The script; besides the facts, the engine's platformName() becomes window.TORVAK_PLATFORM.
std::string bridgeScript(const PageFacts& facts, Transport transport);

// The shell's messages to the script, one JSON object each, the same on both transports. The page's
// promise for call id settles with the answer; an event reaches its listeners with its payload, or with
// no argument when it has none.
//   {"reply": 7, "ok": true, "args": [value]}   ("args": [] for a method without a result)
//   {"reply": 7, "ok": false, "args": ["why"]}
//   {"event": "progress", "args": [payload]}    ("args": [] for an event without payload)
std::string replyMessage(int64_t id, const BridgeAnswer& answer);
std::string eventMessage(const std::string& name, const std::optional<Json>& payload);

}  // namespace torvak::shell
