// What clients may store: per client (an IPv4 address or an IPv6 /64), a bucket of `burst` submissions
// that refills one every `refill`, so a person testing again and again is never refused and a flood of
// submissions from one client is cut to a trickle; and for the whole server, a daily budget of results
// and bytes, so many clients together cannot fill the disk either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace torvak::server {

class SubmissionLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // burst 0: no limit.
  explicit SubmissionLimiter(std::size_t burst, Clock::duration refill = std::chrono::seconds(10),
                             std::size_t maxAddresses = 65536);

  // Takes one submission from the bucket of the client's group (see clientGroup); false when it is empty.
  bool admit(const std::string& address, Clock::time_point now = Clock::now());

  std::size_t addresses() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
    std::list<std::string>::iterator used;  // its place in usedOrder_
  };
  void refill(Bucket& bucket, Clock::time_point now) const;
  void evictOne(Clock::time_point now);

  const std::size_t burst_;
  const Clock::duration refill_;
  const std::size_t maxAddresses_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> usedOrder_;  // least recently used first
};

// The whole server's daily allowance of stored results and bytes. Each is a bucket holding one day's
// worth that refills evenly over the day: a quiet server takes a burst, a flooded one the daily rate.
class StoreBudget {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::uint64_t resultsPerDay = 0;  // 0: no limit
    std::uint64_t bytesPerDay = 0;    // 0: no limit
  };

  explicit StoreBudget(Limits limits, Clock::time_point start = Clock::now());

  // Takes one result of `bytes` from the budget; when it does not fit, takes nothing and says how long
  // until it would (whole seconds, at least 1).
  std::optional<std::chrono::seconds> spend(std::uint64_t bytes, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double capacity = 0;  // 0: no limit
    double tokens = 0;
  };
  void refill(Clock::time_point now);

  std::mutex mu_;
  Bucket results_;
  Bucket bytes_;
  Clock::time_point updated_;
};

}  // namespace torvak::server
