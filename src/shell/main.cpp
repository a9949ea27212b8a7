// torvak-speedtest: the window with the page, driving App. Reads no arguments, file or environment.
#include <cstdio>

#include "app/torvak.h"
#include "shell/gtk_shell.h"

int main() {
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
