// How many results one client address may submit: a bucket of `burst` submissions per address that
// refills one every `refill`, so a person testing again and again is never refused and a flood of
// submissions from one address is cut to a trickle.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace torvak::server {

class SubmissionLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // burst 0: no limit.
  explicit SubmissionLimiter(std::size_t burst, Clock::duration refill = std::chrono::seconds(10),
                             std::size_t maxAddresses = 65536);

  // Takes one submission from the address's bucket; false when it is empty.
  bool admit(const std::string& address, Clock::time_point now = Clock::now());

  std::size_t addresses() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };
  void refill(Bucket& bucket, Clock::time_point now) const;
  void forgetFull(Clock::time_point now);

  const std::size_t burst_;
  const Clock::duration refill_;
  const std::size_t maxAddresses_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace torvak::server
