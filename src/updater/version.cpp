/*
 * Orders two version texts by number: Newer cuts both with parts, turns the pieces into integers
 * with partValue and lets the first unequal pair decide. The shorter version is padded with zeros,
 * so 1.4 and 1.4.0 tie and neither is newer. Unreadable text still maps to fixed integers, so the
 * order stays strict for it too.
 */
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "updater/updater.h"

namespace torvak::updater {
namespace {

// A decimal integer with an optional sign; anything else counts 0, and values beyond 64 bits stop at
// the nearest bound.
int64_t partValue(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = negative ? kMaxPos + 1 : kMaxPos;
  uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d never passes limit: at the last digit of
    // 9223372036854775808, v is 922337203685477580, above (limit - 8) / 10 = 922337203685477579,
    // and the upper bound is returned.
    if (v > (limit - d) / 10)
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    v = v * 10 + d;
  }
  if (negative) return v == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::vector<std::string_view> parts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = v.find('.');
    out.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool Newer(std::string_view a, std::string_view b) {
  const auto pa = parts(a);
  const auto pb = parts(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    const int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace torvak::updater
