#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "engine/platform.h"

namespace torvak {

const char* platformName() {
  return "Linux";
}
const char* platformUA() {
  return "X11; Linux x86_64";
}

void cryptoRandom(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing sensible to continue with
    }
    got += static_cast<size_t>(r);
  }
}

}  // namespace torvak
