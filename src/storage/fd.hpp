// An owned file descriptor and the byte copy between two of them.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/result.hpp"

namespace arvelle {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes and reports the failure of the close (a write error that the
  // file system reports late).
  Status close();

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// All bytes from the current offset of `in` to its end, appended to `out`;
// in the kernel where it can (copy_file_range), else through a buffer.
Status copy_contents(int in, int out);

}  // namespace arvelle
