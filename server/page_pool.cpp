/*
 * Starts jobs in arrival order on worker threads that share one locked queue: post() appends a job
 * and wakes a worker, and work() takes the oldest and runs it. The mutex guards the queue, its
 * limit and the stop flag. Once stop() has been called, no job is accepted and start() does
 * nothing.
 */
#include "page_pool.h"

#include <utility>

namespace torvak::server {

PagePool::~PagePool() {
  stop();
}

void PagePool::start(std::size_t threads, std::size_t queueLimit) {
  std::lock_guard lock(mutex_);
  if (!workers_.empty() || stopping_) return;
  queueLimit_ = queueLimit;
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  started_ = threads > 0;
}

bool PagePool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void PagePool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void PagePool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Queued jobs still run when stopping: each one owes a connection its answer.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so other workers can take jobs meanwhile.
    job();
  }
}

}  // namespace torvak::server
