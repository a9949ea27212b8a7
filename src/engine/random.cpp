/*
 * Keeps one mutex-guarded pseudo-random generator and one payload buffer, built on first use and
 * shared by the whole process.
 */
#include "engine/random.h"

#include <mutex>
#include <random>
#include <vector>

#include "core/text.h"
#include "engine/platform.h"

namespace torvak {

namespace {

std::mutex rngMu;
std::mt19937_64& rng() {
  static std::mt19937_64 g = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return g;
}

}  // namespace

std::string nocache() {
  uint64_t v;
  {
    std::lock_guard lk(rngMu);
    // Dropping one bit leaves 0 to 2^63 - 1, which a signed 64-bit integer can hold.
    v = rng()() >> 1;
  }
  return base36(v);
}

uint64_t randBelow(uint64_t n) {
  std::uniform_int_distribution<uint64_t> d(0, n - 1);
  std::lock_guard lk(rngMu);
  return d(rng());
}

std::span<const uint8_t> randomPayload() {
  static const std::vector<uint8_t> payload = [] {
    std::vector<uint8_t> p(4 * 1024 * 1024);
    cryptoRandom(p.data(), p.size());
    return p;
  }();
  return payload;
}

void initRandom() {
  // The discarded call fills the function's static buffer now, so no later caller waits for it.
  randomPayload();
  std::lock_guard lk(rngMu);
  rng();
}

}  // namespace torvak
