#include "rate_limit.h"

#include <algorithm>

namespace torvak::server {

SubmissionLimiter::SubmissionLimiter(std::size_t burst, Clock::duration refill, std::size_t maxAddresses)
    : burst_(burst), refill_(refill), maxAddresses_(maxAddresses) {}

void SubmissionLimiter::refill(Bucket& bucket, Clock::time_point now) const {
  if (now <= bucket.updated) return;
  const double gained = std::chrono::duration<double>(now - bucket.updated) / refill_;
  bucket.tokens = std::min(static_cast<double>(burst_), bucket.tokens + gained);
  bucket.updated = now;
}

// A full bucket says nothing an absent one would not: those go first when the table is too large.
void SubmissionLimiter::forgetFull(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.tokens >= static_cast<double>(burst_) ? buckets_.erase(it) : std::next(it);
  }
  // Still too many addresses (a spread-out flood): start over rather than grow without bound.
  if (buckets_.size() >= maxAddresses_) buckets_.clear();
}

bool SubmissionLimiter::admit(const std::string& address, Clock::time_point now) {
  if (burst_ == 0) return true;
  std::lock_guard lock(mu_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxAddresses_) forgetFull(now);
    it = buckets_.emplace(address, Bucket{static_cast<double>(burst_), now}).first;
  }
  Bucket& bucket = it->second;
  refill(bucket, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

std::size_t SubmissionLimiter::addresses() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace torvak::server
