// windows.h before bcrypt.h
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdlib>

#include "engine/platform.h"

namespace torvak {

const char* platformName() {
  return "Windows";
}
const char* platformUA() {
  return "Windows NT 10.0; Win64; x64";
}

void cryptoRandom(uint8_t* buf, size_t n) {
  if (BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    std::abort();
}

}  // namespace torvak
