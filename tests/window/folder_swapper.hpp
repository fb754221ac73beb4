// A local program's attack on path checks: two names in one folder (a
// folder and a link to another place) exchanged again and again with
// renameat2(RENAME_EXCHANGE) on a thread of its own, until it is destroyed.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace arvelle::test {

class FolderSwapper {
 public:
  FolderSwapper(const std::filesystem::path& a, const std::filesystem::path& b)
      : thread_([this, a = a.string(), b = b.string()] {
          while (!stop_)
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        }) {}
  ~FolderSwapper() { stop(); }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Stops the exchanges; the number that landed.
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace arvelle::test
