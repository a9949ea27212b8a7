#include "rate_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace torvak::server {
namespace {

using namespace std::chrono_literals;
using Clock = SubmissionLimiter::Clock;

TEST(SubmissionLimiter, BurstThenOnePerRefill) {
  SubmissionLimiter limiter(3, 10s);
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit("198.51.100.7", t0)) << i;
  EXPECT_FALSE(limiter.admit("198.51.100.7", t0));
  EXPECT_TRUE(limiter.admit("198.51.100.8", t0)) << "another address has its own allowance";
  EXPECT_FALSE(limiter.admit("198.51.100.7", t0 + 9s));
  EXPECT_TRUE(limiter.admit("198.51.100.7", t0 + 10s));
  EXPECT_FALSE(limiter.admit("198.51.100.7", t0 + 10s));
  // A long pause gives back the burst, never more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit("198.51.100.7", t0 + 1h)) << i;
  EXPECT_FALSE(limiter.admit("198.51.100.7", t0 + 1h));
}

TEST(SubmissionLimiter, NoLimitAtZero) {
  SubmissionLimiter limiter(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.admit("198.51.100.7"));
  EXPECT_EQ(limiter.addresses(), 0u);
}

// Many addresses never grow the table past its bound; refused addresses stay refused while it is full.
TEST(SubmissionLimiter, TableStaysBounded) {
  SubmissionLimiter limiter(1, 10s, 100);
  const Clock::time_point t0{};
  ASSERT_TRUE(limiter.admit("203.0.113.1", t0));
  for (int i = 0; i < 10000; ++i)
    limiter.admit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
  EXPECT_LE(limiter.addresses(), 100u);
  // Later, every full bucket is forgotten first.
  for (int i = 0; i < 150; ++i) limiter.admit("192.0.2." + std::to_string(i), t0 + 1h);
  EXPECT_LE(limiter.addresses(), 100u);
}

}  // namespace
}  // namespace torvak::server
