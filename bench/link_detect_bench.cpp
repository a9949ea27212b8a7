// DetectLink on this machine: the adapter list, its classification and, for Wi-Fi, the nl80211 queries.
// Each repetition is one call, so the median over the repetitions is the median call.
//   link_detect_bench --benchmark_repetitions=20
#include <benchmark/benchmark.h>

#include <string>

#include "engine/link/adapter.h"
#include "engine/link/link.h"

namespace {

// The address of the first up adapter with a gateway, as the engine would find toward a server.
std::string localAddress() {
  for (const auto& e : torvak::systemAdapters()) {
    if (!e.up || !e.hasGateway || e.addrs.empty()) continue;
    const auto& a = e.addrs.front();
    return std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
           std::to_string(a[15]);
  }
  return "";
}

void detectLinkCall(benchmark::State& state, const std::string& ip) {
  std::string summary = "none";
  for (auto _ : state) {
    auto link = torvak::DetectLink(ip);
    benchmark::DoNotOptimize(link);
    if (link) summary = link->Summary;
  }
  state.SetLabel((ip.empty() ? "no address" : ip) + ": " + summary);
}

void detectLinkByAddress(benchmark::State& state) {
  static const std::string ip = localAddress();
  detectLinkCall(state, ip);
}
void detectLinkFallback(benchmark::State& state) {
  detectLinkCall(state, "");
}

BENCHMARK(detectLinkByAddress)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(detectLinkFallback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
