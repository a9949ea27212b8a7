// torvak-cli with the tests' short phases, so that a whole test through the terminal front end takes
// seconds.
#include "cli/run.h"
#include "support/profiles.h"

int main(int argc, char** argv) {
  return torvak::cli::run(argc, argv, [](const torvak::Profile& p) { return torvak::test::shortProfile(p); });
}
