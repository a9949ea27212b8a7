// torvak-speedtest: the window with the page, driving App. It reads no file or environment, and of
// its arguments only --help and --version; any other argument is ignored.
#include <cstdio>

#include "app/torvak.h"
#include "shell/arguments.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  if (auto status = torvak::shell::answerArguments(argc, argv)) return *status;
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
