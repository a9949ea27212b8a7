/*
 * Divides the performance counter by a frequency kept in one atomic, which hiResMs fills itself
 * when initClock has not run yet.
 */
#include <windows.h>

#include <atomic>
#include <ctime>

#include "core/clock.h"

namespace torvak {
namespace {
std::atomic<double> qpcFreq{0};
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

void initClock() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  qpcFreq.store(static_cast<double>(f.QuadPart));
}

double hiResMs() {
  double freq = qpcFreq.load(std::memory_order_relaxed);
  // Zero means not queried yet. Threads racing here are harmless, as the frequency stays fixed
  // while the system runs.
  if (freq <= 0) {
    initClock();
    freq = qpcFreq.load();
  }
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1000.0 / freq;
}

}  // namespace torvak
