#include "storage/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/file_io.hpp"
#include "core/text.hpp"

namespace arvelle {

Status copy_contents(int in, int out) {
  constexpr size_t kChunk = size_t{1} << 30;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not offered between these two files (another file system type, an
    // old kernel): fall back to reading and writing.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) break;
    return fail(os_error_text(errno));
  }
  std::vector<char> buf(size_t{1} << 17);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return {};
    if (auto ok = write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))); !ok) return ok;
  }
}

}  // namespace arvelle
