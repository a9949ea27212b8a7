#include "cli/run.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/torvak.h"
#include "cli/console.h"
#include "cli/options.h"
#include "cli/terminal_shell.h"

namespace torvak::cli {

int run(int argc, char** argv, ProfileAdjust adjust) {
  Parsed parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.options) return parsed.exitCode;
  const Options& o = *parsed.options;

  // Ctrl-C stops the whole run: the test under way, and the pause before the next one. The handler
  // reaches App only while run says the App exists, and run says otherwise before the App goes away.
  static std::mutex gateMu;
  static std::condition_variable stopped;
  static App* gate = nullptr;
  static bool stopRequested = false;
  onStopRequest([] {
    std::lock_guard lk(gateMu);
    stopRequested = true;
    if (gate) gate->AbortTest();
    stopped.notify_all();
  });

  initEngine();
  const bool live = prepareConsole();
  std::unique_ptr<Renderer> renderer;
  switch (o.output) {
    case Output::Json:
      renderer = makeJsonRenderer(stdout);
      break;
    case Output::Csv:
      renderer = makeCsvRenderer(stdout);
      break;
    case Output::Text:
      renderer = makeTextRenderer(stdout, {live, o.progress, o.bytes, consoleColumns});
      break;
  }
  TerminalShell shell(std::move(renderer));
  App app(shell, o.settings, std::move(adjust));
  app.startup(Context::background());

  int failed = 0;
  bool aborted = false;
  for (int i = 1; i <= o.repeat && !aborted; ++i) {
    if (i > 1) {
      // The pause counts from the end of one test to the start of the next; Ctrl-C cuts it short.
      std::unique_lock lk(gateMu);
      stopped.wait_for(lk, std::chrono::seconds(o.intervalSeconds), [] { return stopRequested; });
    }
    app.awaitTest();
    {
      // Started under the lock: a Ctrl-C from here on finds the test and aborts it.
      std::lock_guard lk(gateMu);
      if (stopRequested) break;
      shell.beginTest(i, o.repeat);
      gate = &app;
      if (!app.StartTest(o.mode, o.target)) {
        ++failed;
        continue;
      }
    }
    switch (shell.waitForEnd()) {
      case Outcome::Done:
        break;
      case Outcome::Aborted:
        aborted = true;
        break;
      default:
        ++failed;
    }
  }
  std::lock_guard lk(gateMu);
  gate = nullptr;
  if (aborted || stopRequested) return 130;
  return failed > 0 ? 1 : 0;
}

}  // namespace torvak::cli
