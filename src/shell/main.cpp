// torvak-speedtest: the window with the page, driving App. It reads no file or environment, and of
// its arguments only --help and --version; any other argument is ignored.
#include <cstdio>

#include "app/torvak.h"
#include "shell/gtk_shell.h"
#include "shell/program.h"

int main(int argc, char** argv) {
  if (auto status = torvak::shell::answerArguments(argc, argv)) return *status;
  torvak::shell::GtkShell shell;
  const torvak::Error err = torvak::shell::runWindow(shell);
  if (!err) return 0;
  std::fprintf(stderr, "Error: %s\n", err.text().c_str());
  return 1;
}
