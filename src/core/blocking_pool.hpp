// Worker threads for blocking jobs. The pool grows with demand: a job never
// waits for another job to finish, so a long transcode cannot starve a short
// command. Idle threads are kept a while for reuse, then end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace arvelle {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds keep_idle = std::chrono::seconds(10))
      : keep_idle_(keep_idle) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on an idle thread, or on a new one when none is idle.
  // Threads are detached: the process ends without joining them. Throws
  // std::system_error, the job dropped unrun, when no thread can be started.
  void submit(std::function<void()> job);

  // The process-wide pool.
  static BlockingPool& shared();

  // What the pool holds at this moment.
  struct Load {
    size_t threads;  // started and not yet ended
    size_t idle;     // waiting for a job
    size_t queued;   // handed to an idle thread that has not taken it yet
  };
  Load load();

 private:
  void worker_loop();

  std::chrono::milliseconds keep_idle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

}  // namespace arvelle
