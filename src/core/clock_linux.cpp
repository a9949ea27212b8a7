/*
 * Reads the wall clock for the timestamp and CLOCK_MONOTONIC for the millisecond counter, which
 * reports real time units, so initClock has nothing to prepare.
 */
#include <time.h>

#include "core/clock.h"

namespace torvak {

void initClock() {}

std::string localTimestamp() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

double hiResMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace torvak
