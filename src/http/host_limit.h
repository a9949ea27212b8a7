// The limit on requests in flight per host, shared by the backends. A request in flight holds its
// connection, so limiting requests per host limits connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "core/context.h"

namespace torvak::http {

class HostLimit {
 public:
  explicit HostLimit(int perHost) : perHost_(perHost) {}

  // One request's place; released when it goes away.
  class Slot {
   public:
    Slot(HostLimit& limit, std::string host) : limit_(limit), host_(std::move(host)) {}
    ~Slot() {
      if (!held_) return;
      std::lock_guard lk(limit_.mu_);
      --limit_.active_[host_];
      limit_.cv_.notify_one();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Waits for a free place; false when the context ended first.
    bool acquire(const Context& ctx) {
      if (limit_.perHost_ <= 0) return true;
      // Runs under the context's lock: must not take mu_, or the two locks could deadlock.
      auto wake = ctx.onCancel([this] { limit_.cv_.notify_all(); });
      std::unique_lock lk(limit_.mu_);
      while (limit_.active_[host_] >= limit_.perHost_) {
        if (ctx.done()) return false;
        limit_.cv_.wait_for(lk, std::chrono::milliseconds(100));
      }
      ++limit_.active_[host_];
      held_ = true;
      return true;
    }

   private:
    HostLimit& limit_;
    std::string host_;
    bool held_ = false;
  };

 private:
  const int perHost_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> active_;
};

}  // namespace torvak::http
