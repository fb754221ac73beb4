// The files the page has opened to read whole, each under a handle drawn at
// random. The page opens a file with the operation fs_read_open (judged as
// every file read is), then fetches its bytes in parts through the page's
// own scheme (webkit_file_scheme.hpp), and lets it go with fs_read_close.
// Reads in flight keep their file open after it is let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/file_io.hpp"

namespace arvelle {

struct OpenedRead {
  Fd fd;
  uint64_t size = 0;
};

class FileReads {
 public:
  // Keeps the file under a fresh handle; nothing when the page holds too
  // many already. A file the page has not asked for in a while is taken
  // for forgotten (a page that reloaded in the middle of a read) and is let
  // go to make room.
  std::optional<std::string> add(Fd fd, uint64_t size);
  std::shared_ptr<const OpenedRead> find(const std::string& handle);
  void remove(const std::string& handle);

  static constexpr size_t kMostOpen = 64;
  static constexpr std::chrono::seconds kForgottenAfter{60};

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string handle;
    std::shared_ptr<const OpenedRead> read;
    Clock::time_point last_asked;
  };
  std::mutex mutex_;
  std::deque<Entry> open_;
};

}  // namespace arvelle
