#include "core/blocking_pool.hpp"

#include <thread>

namespace arvelle {
namespace {

// A job's own exception must not end the process: the thread lives on for
// the next job. (The dispatcher's jobs catch their own; this is the floor.)
void run_job(std::function<void()>& job) noexcept {
  try {
    job();
  } catch (...) {
  }
  job = nullptr;
}

}  // namespace
}  // namespace arvelle

namespace arvelle {

BlockingPool& BlockingPool::shared() {
  static auto* pool = new BlockingPool();  // never destroyed: detached threads use it to the end
  return *pool;
}

void BlockingPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
    ++threads_;
  }
  // A new thread starts with this job in hand rather than through the
  // queue: when the thread cannot be started, the job is in no queue that a
  // later worker could still run, and the caller answers for it.
  try {
    std::thread([this, first = std::move(job)]() mutable {
      run_job(first);
      worker_loop();
    }).detach();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --threads_;
    throw;
  }
}

BlockingPool::Load BlockingPool::load() {
  std::lock_guard lock(mutex_);
  return {threads_, idle_, queue_.size()};
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool got_work = wake_.wait_for(lock, keep_idle_, [this] { return !queue_.empty(); });
      --idle_;
      if (!got_work) {
        --threads_;
        return;
      }
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
}

}  // namespace arvelle
