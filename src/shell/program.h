// What the window program does around its shell: its command line (none but --help and --version)
// and the run of App in the window.
#pragma once

#include <optional>
#include <string>

#include "app/torvak.h"
#include "shell/bridge_script.h"

namespace torvak::shell {

// Answers --help or --version and gives the exit status; nullopt when the window should open (any
// other argument is ignored).
std::optional<int> answerArguments(int argc, char** argv);

// Runs App with the built-in settings in the window until it closes; the shell's error when the window
// could not open. The shell prepares the engine on its start-up task (PageHost::startApp).
template <class WindowShell>
Error runWindow(WindowShell& shell) {
  const Settings settings = Settings::builtIn();
  App app(shell, settings);
  return shell.run(app, PageFacts::of(settings));
}

}  // namespace torvak::shell
