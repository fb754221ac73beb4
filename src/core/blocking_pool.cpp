#include "core/blocking_pool.hpp"

#include <unistd.h>

#include <algorithm>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace arvelle {
namespace {

// The address space the process holds now, in bytes; 0 when unknown.
std::size_t address_space_in_use() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long pages = 0;
  const bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  return read ? pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Under a limit on the address space, a new thread may not take the room
// that running jobs, the libraries' own threads (GLib starts its worker
// threads on the keyring's first use, and ends the process when it cannot)
// and the bridge need for their next allocations: running out there cannot
// be answered, running out here can (the job is answered as not started).
bool room_for_a_thread() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // By default a thread's first allocation may reserve a heap of its own
  // (64 MiB each, reserved after the thread has started, where no check
  // can see it coming); under a limit the threads share two.
  static std::once_flag shared_heaps;
  std::call_once(shared_heaps, [] { ::mallopt(M_ARENA_MAX, 2); });
  std::size_t stack = std::size_t{8} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  const std::size_t cap = limit.rlim_cur;
  const std::size_t reserve = std::max<std::size_t>(cap / 8, std::size_t{128} << 20);
  return address_space_in_use() + stack + reserve <= cap;
}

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
    std::unique_lock lock(mutex_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(job));
      // Woken after the lock is let go: a thread woken while it is held
      // would at once wait for it, and be woken a second time.
      lock.unlock();
      wake_.notify_one();
      return;
    }
    ++threads_;
  }
  if (!room_for_a_thread()) {
    std::lock_guard lock(mutex_);
    --threads_;
    throw std::system_error(EAGAIN, std::generic_category(), "the address space is nearly used up");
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
