// Prints the page's bridge script for one transport, as a shell installs it, for the page tests:
//   bridge_script_dump webkit|webview2 [own-host]
#include <cstdio>
#include <string_view>

#include "shell/bridge_script.h"

int main(int argc, char** argv) {
  using torvak::shell::Transport;
  const std::string_view kind = argc > 1 ? argv[1] : "";
  if (kind != "webkit" && kind != "webview2") {
    std::fprintf(stderr, "usage: bridge_script_dump webkit|webview2 [own-host]\n");
    return 2;
  }
  const std::string host = argc > 2 ? argv[2] : "speedtest.torvak.cz";
  const auto script = torvak::shell::bridgeScript(
      {host, "https://" + host + "/stats"}, kind == "webview2" ? Transport::WebView2 : Transport::WebKit);
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
