// Marks a file immutable, the one way to make a removal fail for root.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace arvelle::test {

// False when the file system or the process cannot set the flag.
inline bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Clears the flag again when the test ends, so the temporary folder can go.
struct ImmutableFile {
  std::filesystem::path path;
  bool active;
  explicit ImmutableFile(std::filesystem::path p) : path(std::move(p)), active(set_immutable(path, true)) {}
  ~ImmutableFile() {
    if (active) set_immutable(path, false);
  }
};

}  // namespace arvelle::test
