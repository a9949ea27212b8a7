// torvak-speedtest: the window with the page, driving App. It reads no file or environment, and of
// its arguments only --help and --version; any other argument is ignored.
#include <cstdio>
#include <string_view>

#include "app/torvak.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: torvak-speedtest [--help] [--version]\n"
          "Opens the TORVAK Speedtest window: latency, jitter, download and upload against the built-in\n"
          "servers. It takes no other options.\n");
      return 0;
    }
    if (arg == "--version") {
      std::printf("torvak-speedtest %s\n", torvak::appVersion);
      return 0;
    }
  }
  torvak::initEngine();
  torvak::shell::GtkShell shell;
  torvak::Settings settings = torvak::Settings::builtIn();
  std::string err;
  {
    torvak::App app(shell, settings);
    err = shell.run(app, settings.ownHost);
  }
  if (err.empty()) return 0;
  std::fprintf(stderr, "Error: %s\n", err.c_str());
  return 1;
}
