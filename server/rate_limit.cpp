#include "rate_limit.h"

#include <algorithm>
#include <cmath>

#include "address.h"

namespace torvak::server {
namespace {

constexpr std::chrono::hours kDay(24);
// How many of the least recently used buckets are looked at to choose the one to forget.
constexpr std::size_t kEvictionWindow = 32;

}  // namespace

SubmissionLimiter::SubmissionLimiter(std::size_t burst, Clock::duration refill, std::size_t maxAddresses)
    : burst_(burst), refill_(refill), maxAddresses_(std::max<std::size_t>(maxAddresses, 1)) {}

void SubmissionLimiter::refill(Bucket& bucket, Clock::time_point now) const {
  if (now <= bucket.updated) return;
  const double gained = std::chrono::duration<double>(now - bucket.updated) / refill_;
  bucket.tokens = std::min(static_cast<double>(burst_), bucket.tokens + gained);
  bucket.updated = now;
}

// The table is full: forget the bucket that says least, the one with the most allowance left among the
// least recently used. A client being limited has an empty bucket, so a flood of other addresses only
// pushes out its own entries and never gives the limited client its burst back.
void SubmissionLimiter::evictOne(Clock::time_point now) {
  auto chosen = buckets_.end();
  std::size_t looked = 0;
  for (const auto& group : usedOrder_) {
    if (looked++ == kEvictionWindow) break;
    auto it = buckets_.find(group);
    refill(it->second, now);
    if (chosen == buckets_.end() || it->second.tokens > chosen->second.tokens) chosen = it;
    if (chosen->second.tokens >= static_cast<double>(burst_)) break;  // full again: nothing is lost
  }
  usedOrder_.erase(chosen->second.used);
  buckets_.erase(chosen);
}

bool SubmissionLimiter::admit(const std::string& address, Clock::time_point now) {
  if (burst_ == 0) return true;
  std::string group = clientGroup(address);
  std::lock_guard lock(mu_);
  auto it = buckets_.find(group);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxAddresses_) evictOne(now);
    usedOrder_.push_back(group);
    it = buckets_
             .emplace(std::move(group), Bucket{static_cast<double>(burst_), now, std::prev(usedOrder_.end())})
             .first;
  } else {
    usedOrder_.splice(usedOrder_.end(), usedOrder_, it->second.used);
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

StoreBudget::StoreBudget(Limits limits, Clock::time_point start)
    : results_{static_cast<double>(limits.resultsPerDay), static_cast<double>(limits.resultsPerDay)},
      bytes_{static_cast<double>(limits.bytesPerDay), static_cast<double>(limits.bytesPerDay)},
      updated_(start) {}

void StoreBudget::refill(Clock::time_point now) {
  if (now <= updated_) return;
  const double days = std::chrono::duration<double>(now - updated_) / kDay;
  for (Bucket* bucket : {&results_, &bytes_}) {
    bucket->tokens = std::min(bucket->capacity, bucket->tokens + days * bucket->capacity);
  }
  updated_ = now;
}

std::optional<std::chrono::seconds> StoreBudget::spend(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mu_);
  refill(now);
  const double wanted[] = {1, static_cast<double>(bytes)};
  Bucket* buckets[] = {&results_, &bytes_};
  double waitDays = 0;
  for (int i = 0; i < 2; ++i) {
    const Bucket& bucket = *buckets[i];
    // Rounding of the refill must not refuse a result that has waited exactly as long as it was told.
    if (bucket.capacity == 0 || bucket.tokens >= wanted[i] - bucket.capacity * 1e-12) continue;
    // More than a whole day's allowance never fits: it is told a day, the longest any refusal waits.
    const double missing = wanted[i] > bucket.capacity ? bucket.capacity : wanted[i] - bucket.tokens;
    waitDays = std::max(waitDays, missing / bucket.capacity);
  }
  if (waitDays > 0) {
    const auto wait = std::chrono::duration<double>(kDay) * waitDays;
    const auto seconds = static_cast<long long>(std::ceil(wait.count() - 1e-6));
    return std::chrono::seconds(std::max<long long>(1, seconds));
  }
  for (int i = 0; i < 2; ++i) {
    if (buckets[i]->capacity != 0) buckets[i]->tokens = std::max(0.0, buckets[i]->tokens - wanted[i]);
  }
  return std::nullopt;
}

}  // namespace torvak::server
