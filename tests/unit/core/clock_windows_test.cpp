// The performance-counter clock: never goes back, and reads the counter in milliseconds.
#include <gtest/gtest.h>
#include <windows.h>

#include "core/clock.h"

namespace torvak {
namespace {

TEST(WindowsClock, MonotonicMillisecondsOfTheCounter) {
  initClock();
  LARGE_INTEGER freq, before, after;
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  ASSERT_GT(freq.QuadPart, 0);

  double last = hiResMs();
  for (int i = 0; i < 100000; ++i) {
    const double now = hiResMs();
    ASSERT_GE(now, last) << "reading " << i;
    last = now;
  }

  // The reading lies between two counter readings taken around it, each turned into milliseconds.
  QueryPerformanceCounter(&before);
  const double ms = hiResMs();
  QueryPerformanceCounter(&after);
  const double perMs = static_cast<double>(freq.QuadPart) / 1000.0;
  EXPECT_GE(ms, static_cast<double>(before.QuadPart) / perMs * (1 - 1e-12));
  EXPECT_LE(ms, static_cast<double>(after.QuadPart) / perMs * (1 + 1e-12));
  // Calling the set-up again changes nothing.
  initClock();
  EXPECT_GE(hiResMs(), ms);
}

}  // namespace
}  // namespace torvak
