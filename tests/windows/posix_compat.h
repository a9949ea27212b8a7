// Included ahead of every source of the Windows integration tests: the one POSIX call their shared
// helpers make that the Windows C runtime names otherwise (mkdtemp, in the updater tests' TempDir).
#pragma once

#include <direct.h>
#include <io.h>

inline char* mkdtemp(char* pattern) {
  return _mktemp(pattern) && _mkdir(pattern) == 0 ? pattern : nullptr;
}
