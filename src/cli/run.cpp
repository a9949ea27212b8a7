#include "cli/run.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/torvak.h"
#include "cli/console.h"
#include "cli/terminal_shell.h"

namespace torvak::cli {
namespace {

constexpr const char* kUsage =
    "usage: torvak-cli [--help] [--version]\n"
    "       torvak-cli [--mode auto|lan|wan] [--target torvak|ookla|ookla-o2|ookla-tmobile|ookla-vodafone] "
    "[--json]\n"
    "                  [--wan-base URL] [--lan-base URL] [--own-host HOST] [--lan-tls-port N]\n"
    "                  [--ipinfo-base URL] [--ookla-list-base URL] [--download-base URL]\n";

struct Options {
  std::string mode = "auto";
  std::string target = "torvak";
  bool json = false;
  Settings settings = Settings::builtIn();
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "torvak-cli: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Parses the command line; returns an exit status when the program must stop (-1 to go on).
int parse(int argc, char** argv, Options& o) {
  std::map<std::string, std::string*> values = {
      {"--mode", &o.mode},
      {"--target", &o.target},
      {"--wan-base", &o.settings.wanBase},
      {"--lan-base", &o.settings.lanBase},
      {"--own-host", &o.settings.ownHost},
      {"--lan-tls-port", &o.settings.lanTLSPort},
      {"--ipinfo-base", &o.settings.ipInfoBase},
      {"--ookla-list-base", &o.settings.ooklaListBase},
      {"--download-base", &o.settings.downloadBase},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("torvak-cli %s\n", appVersion);
      return 0;
    }
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    auto it = values.find(arg);
    if (it == values.end()) return usageError("unknown option " + arg);
    if (!inlineValue) {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      value = argv[++i];
    }
    *it->second = value;
  }
  static const std::set<std::string> modes = {"auto", "lan", "wan"};
  static const std::set<std::string> targets = {"torvak", "ookla", "ookla-o2", "ookla-tmobile",
                                                "ookla-vodafone"};
  if (!modes.contains(o.mode)) return usageError("unknown mode " + o.mode);
  if (!targets.contains(o.target)) return usageError("unknown target " + o.target);
  if (o.settings.lanTLSPort.empty() ||
      o.settings.lanTLSPort.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(o.settings.lanTLSPort.substr(0, 6)) > 65535)
    return usageError("--lan-tls-port must be a port number");
  return -1;
}

}  // namespace

int run(int argc, char** argv, ProfileAdjust adjust) {
  Options o;
  if (int rc = parse(argc, argv, o); rc >= 0) return rc;

  // Ctrl-C stops the test. The handler reaches App only while run says the App exists, and run says
  // otherwise before the App goes away.
  static std::mutex gateMu;
  static App* gate = nullptr;
  onStopRequest([] {
    std::lock_guard lk(gateMu);
    if (gate) gate->AbortTest();
  });

  initEngine();
  const bool live = prepareConsole();
  auto renderer = o.json ? makeJsonRenderer(stdout) : makeTextRenderer(stdout, live);
  TerminalShell shell(std::move(renderer));
  App app(shell, o.settings, std::move(adjust));
  app.startup(Context::background());
  {
    std::lock_guard lk(gateMu);
    gate = &app;
  }

  int rc = 1;
  if (app.StartTest(o.mode, o.target)) {
    switch (shell.waitForEnd()) {
      case Outcome::Done:
        rc = 0;
        break;
      case Outcome::Aborted:
        rc = 130;
        break;
      default:
        rc = 1;
    }
  }
  std::lock_guard lk(gateMu);
  gate = nullptr;
  return rc;
}

}  // namespace torvak::cli
