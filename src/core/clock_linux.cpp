#include <time.h>

#include "core/clock.h"

namespace torvak {

void initClock() {}

double hiResMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace torvak
