// Throughput capacity of the engine: one MeasureDownload or MeasureUpload with the LAN profile (its
// stream counts and sizes) against the given server. Prints one line of figures for bench/run.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "engine/init.h"
#include "engine/measure/profile.h"
#include "engine/measure/throughput.h"
#include "engine/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: engine_capacity --base URL --phase download|upload [--seconds S] [--grace S]\n"
    "  --base URL   loopback server base, e.g. http://127.0.0.1:8080\n"
    "  --seconds S  phase length (default: the LAN profile's)\n"
    "  --grace S    warm-up part not counted (default: the LAN profile's)\n";

// User plus system time of the whole process, all threads together, so the difference of two calls
// also counts work done on threads other than the caller's.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

bool loopbackBase(const std::string& base) {
  for (std::string_view prefix : {"http://127.", "http://[::1]", "http://localhost"})
    if (base.starts_with(prefix)) return true;
  return false;
}

// Fractions are kept: "1.5" becomes 1,500,000,000 ns. Text that is not a number reads as 0.
std::chrono::nanoseconds fromSeconds(const char* text) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::atof(text)));
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  std::string phase;
  std::chrono::nanoseconds duration{};
  // Zero is a valid warm-up, so -1 stands for "not given"; for the duration, zero itself means
  // that.
  std::chrono::nanoseconds grace{-1};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--base") {
      base = argv[i + 1];
    } else if (arg == "--phase") {
      phase = argv[i + 1];
    } else if (arg == "--seconds") {
      duration = fromSeconds(argv[i + 1]);
    } else if (arg == "--grace") {
      grace = fromSeconds(argv[i + 1]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Options come in pairs after the program name, so a complete command line has an odd argc, such
  // as 5 for two options. The loop leaves a lone last argument unread, and the parity test refuses
  // it here. A missing --base is still empty and matches no prefix.
  if (argc % 2 == 0 || !loopbackBase(base) || (phase != "download" && phase != "upload")) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  torvak::initEngine();
  torvak::Settings s;
  s.lanBase = base;
  torvak::Profile p = torvak::LANProfile(s);
  if (duration.count() > 0) p.Duration = duration;
  if (grace.count() >= 0) p.Grace = grace;

  // Both clocks are read after the setup and again right after the call, so cpu_s / wall_s is the
  // mean number of busy cores: 3.0 s over 2.0 s is 1.5.
  const double cpu0 = cpuSeconds();
  const auto t0 = torvak::monoNow();
  auto ctx = torvak::Context::background();
  torvak::Expected<double> r =
      phase == "download" ? torvak::MeasureDownload(ctx, {}, p) : torvak::MeasureUpload(ctx, {}, p);
  const double wall = torvak::seconds(torvak::monoNow() - t0);
  const double cpu = cpuSeconds() - cpu0;
  if (r.err) {
    std::fprintf(stderr, "engine_capacity: %s: %s\n", phase.c_str(), r.err.text().c_str());
    return 1;
  }
  // The count comes from the profile, not from connections observed during the run.
  const int64_t streams = phase == "download" ? p.DLStreams : p.ULStreams;
  std::printf("mbps=%.1f streams=%lld wall_s=%.2f cpu_s=%.2f\n", r.value, static_cast<long long>(streams),
              wall, cpu);
  return 0;
}
