// update_verify: what verifying a release costs against sha256sum on the same file. Writes a file of
// random bytes (on tmpfs by default, so both sides read from memory), then alternates sha256sum and the
// updater's digest of the file, and prints the medians and their ratio.
//   update_verify [--size-mib N] [--runs N] [--dir DIR]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "updater/updater.h"

extern char** environ;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double timeMs(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// sha256sum's digest of the file (its output goes to a pipe we read).
std::string sha256sum(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* argv[] = {"sha256sum", path.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sha256sum", &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMiB = 100;
  int runs = 5;
  std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size-mib") sizeMiB = std::strtoul(argv[i + 1], nullptr, 10);
    if (arg == "--runs") runs = std::atoi(argv[i + 1]);
    if (arg == "--dir") dir = argv[i + 1];
  }
  const std::string path = dir + "/torvak-verify-" + std::to_string(getpid()) + ".bin";
  {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (size_t m = 0; m < sizeMiB; ++m) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  std::vector<double> ref, ours;
  std::string refDigest, ourDigest;
  refDigest = sha256sum(path);  // warms the page cache for both sides
  for (int r = 0; r < runs; ++r) {
    ref.push_back(timeMs([&] { refDigest = sha256sum(path); }));
    ours.push_back(timeMs([&] { ourDigest = torvak::updater::sha256File(path).value; }));
    std::printf("run %d: sha256sum %.1f ms, updater %.1f ms\n", r + 1, ref.back(), ours.back());
  }
  std::filesystem::remove(path);
  if (refDigest != ourDigest) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", refDigest.c_str(), ourDigest.c_str());
    return 1;
  }
  const double ratio = median(ours) / median(ref);
  std::printf("size_mib=%zu sha256sum_ms=%.1f updater_ms=%.1f ratio=%.3f\n", sizeMiB, median(ref),
              median(ours), ratio);
  return 0;
}
