// The engine's clocks. Nothing else reads time directly.
#pragma once

#include <chrono>
#include <string>

namespace torvak {

using MonoClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Monotonic reading for phase timing and deadlines.
inline MonoClock::time_point monoNow() {
  return MonoClock::now();
}

// Milliseconds from the platform's high-resolution counter; only differences mean anything.
double hiResMs();

// Seconds of a duration as a float: whole seconds plus the remaining nanoseconds.
inline double seconds(Duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Prepares the counter frequency; called once at start (safe to call again).
void initClock();

// Local date and time as "2025-03-07 09:05:03".
std::string localTimestamp();

}  // namespace torvak
