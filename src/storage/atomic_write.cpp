#include "storage/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "storage/fd.hpp"
#include "storage/path_text.hpp"

namespace arvelle {
namespace {

// The current file (links followed) copied to `backup`, created anew. The
// open never waits: a FIFO at the name is refused like any other file that
// is not a regular one.
Status write_backup(int dir_fd, const std::string& name, const std::string& backup) {
  Fd source(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!source) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(source.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("the source path is neither a regular file nor a symlink to a regular file");
  if (::unlinkat(dir_fd, backup.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  Fd target(::openat(dir_fd, backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!target) return fail(os_error_text(errno));
  if (auto ok = copy_contents(source.get(), target.get()); !ok) return ok;
  if (::fchmod(target.get(), st.st_mode & 07777) != 0) return fail(os_error_text(errno));
  return target.close();
}

}  // namespace

Status atomic_write_with_backup(const std::string& path, std::string_view bytes) {
  const auto folder = folder_part(path);
  if (!folder) return fail(kNoParentMessage);
  if (auto ok = create_dir_all(*folder); !ok) return ok;
  const auto name = final_name(path);
  if (!name || !is_valid_utf8(*name)) return fail(kNoFileNameMessage);
  Fd dir(::open(folder->empty() ? "." : folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error_text(errno));
  return atomic_write_with_backup_at(dir.get(), *name, bytes);
}

Status atomic_write_with_backup_at(int dir_fd, const std::string& name, std::string_view bytes) {
  auto lock = file_write_lock(dir_fd, name);
  if (!lock) return fail(lock.error());
  std::lock_guard guard(**lock);

  // Backup of the file as it is now; no file yet means no backup.
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
    if (auto ok = write_backup(dir_fd, name, name + ".bak"); !ok) return ok;
  }
  if (auto ok = write_and_rename_at(dir_fd, name, bytes, ReplaceAt{.sync = true}); !ok) return ok;
  // The rename itself reaches the disk only with the folder.
  if (::fsync(dir_fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace arvelle
