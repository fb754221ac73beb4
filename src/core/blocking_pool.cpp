#include "core/blocking_pool.hpp"

#include <thread>

namespace arvelle {

BlockingPool& BlockingPool::shared() {
  static auto* pool = new BlockingPool();  // never destroyed: detached threads use it to the end
  return *pool;
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  lock.unlock();
  std::thread([this] { worker_loop(); }).detach();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool got_work = wake_.wait_for(lock, keep_idle_, [this] { return !queue_.empty(); });
      --idle_;
      if (!got_work) return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace arvelle
