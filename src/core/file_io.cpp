#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "core/text.hpp"

namespace arvelle {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The process's umask, read without changing it (umask() itself would set
// it, racing with files other threads create meanwhile).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

}  // namespace

std::string os_error_of(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(os_error_text(errno));
  std::string out;
  if (struct stat st{}; ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status replace_file_atomically(const std::filesystem::path& requested, std::string_view content) {
  // Through a symbolic link, the file it names is replaced and the link
  // stays, as with a rewrite in place.
  std::filesystem::path path = requested;
  std::error_code ec;
  if (std::filesystem::is_symlink(requested, ec)) {
    if (auto target = std::filesystem::canonical(requested, ec); !ec) path = target;
  }
  // The new content keeps the permissions of the file it replaces; a new
  // file gets those of any file created here (0666 less the umask).
  struct stat old_file{};
  const mode_t mode = ::stat(path.c_str(), &old_file) == 0 ? (old_file.st_mode & 07777) : (0666 & ~current_umask());

  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd f{::mkostemp(temp.data(), O_CLOEXEC)};
  if (f.fd < 0) return fail(os_error_text(errno));
  auto discard = [&](std::string message) -> Status {
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  ::fchmod(f.fd, mode);
  if (auto ok = write_all(f.fd, content); !ok) return discard(ok.error());
  if (::fsync(f.fd) != 0) return discard(os_error_text(errno));
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return discard(os_error_text(errno));
  }
  f.fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(os_error_text(errno));
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace arvelle
