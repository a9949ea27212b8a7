// The threads that make the pages (result images, the history's queries), away from the I/O threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace torvak::server {

// A few worker threads with a bounded queue: a speed-test request never waits behind a page, and a flood
// of page requests is refused (the caller answers 503) instead of piling up.
class PagePool {
 public:
  PagePool() = default;
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // Starts the workers; before that (as in tests of the handlers) pages are made on the caller's thread.
  void start(std::size_t threads, std::size_t queueLimit);
  bool started() const { return started_; }

  // Queues the job; false when queueLimit jobs already wait or the pool stops. Jobs must not throw.
  bool post(std::function<void()> job);

  // Runs what is queued, then ends the workers. Idempotent.
  void stop();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t queueLimit_ = 0;
  bool stopping_ = false;
  std::atomic<bool> started_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace torvak::server
