// torvak-cli: the speed test in a terminal, driving the same App as the window.
#include "cli/run.h"

int main(int argc, char** argv) {
  return torvak::cli::run(argc, argv);
}
