#include "storage/no_follow.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "storage/path_text.hpp"

namespace arvelle {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders on the way are only passed through, so they need no read
// permission, as with a path lookup.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entry names of an open folder, read whole before anything is removed.
std::expected<std::vector<std::string>, int> entry_names(int dir_fd) {
  const int own = ::dup(dir_fd);
  if (own < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(own);
  if (!d) {
    const int err = errno;
    ::close(own);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(err);
  return names;
}

}  // namespace

std::expected<Fd, int> open_dir_no_follow(const std::string& absolute_path, bool readable) {
  Fd current(::open("/", kWalkFlags));
  if (!current) return std::unexpected(errno);
  for (const auto name : path_components(absolute_path).names) {
    const std::string component(name);
    Fd next(::openat(current.get(), component.c_str(), kWalkFlags));
    if (!next) {
      int err = errno;
      // A link refused as "not a folder" is reported as the link it is.
      struct stat st{};
      if (err == ENOTDIR && ::fstatat(current.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      return std::unexpected(err);
    }
    current = std::move(next);
  }
  if (readable) {
    // The folder the walk reached, itself: "." follows no link.
    Fd open_folder(::openat(current.get(), ".", kDirFlags));
    if (!open_folder) return std::unexpected(errno);
    return open_folder;
  }
  return current;
}

std::expected<void, int> remove_tree_at(int parent_fd, const std::string& name) {
  Fd dir(::openat(parent_fd, name.c_str(), kDirFlags));
  if (!dir) {
    if (errno == ENOENT) return {};
    // No longer a folder (a link or a file took its place): remove the
    // entry itself, whatever it points to stays.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    }
    return std::unexpected(errno);
  }
  auto names = entry_names(dir.get());
  if (!names) return std::unexpected(names.error());
  for (const auto& entry : *names) {
    struct stat st{};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = remove_tree_at(dir.get(), entry); !ok) return ok;
      continue;
    }
    if (::unlinkat(dir.get(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
    // It became a folder since the look: walk it as one.
    if (errno == EISDIR) {
      if (auto ok = remove_tree_at(dir.get(), entry); !ok) return ok;
      continue;
    }
    return std::unexpected(errno);
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return std::unexpected(errno);
}

}  // namespace arvelle
