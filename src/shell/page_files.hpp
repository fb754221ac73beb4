// How a file that the page reads whole reaches the page: the backend opens
// and judges it (page_operations.cpp), then hands the open file to the
// page's own process, which reads it into the page's array. The window
// shell gives the one implementation (webkit_page_files.hpp); without a
// window there is none, and the page's reads are refused.
#pragma once

#include <cstdint>
#include <string>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace arvelle {

class PageFiles {
 public:
  virtual ~PageFiles() = default;
  // Hands the open file of `size` bytes over; the handle the page reads it
  // by, or why it was not taken. The backend keeps nothing of it. Blocks
  // the calling worker thread until the page's process holds the file;
  // never called on the main thread.
  virtual Result<std::string> hand_over(Fd file, uint64_t size) = 0;
};

}  // namespace arvelle
