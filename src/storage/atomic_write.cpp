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
  // A folder or a file that may not be removed at the backup's name is
  // named, as it stops every write of the file until it is moved.
  if (::unlinkat(dir_fd, backup.c_str(), 0) != 0 && errno != ENOENT)
    return fail("'" + path_at(dir_fd, backup) + "' is in the way: " + os_error_text(errno));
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
  if (is_temp_name(name)) return fail(kTempNameRefused);
  const auto deadline = write_deadline();
  auto turn = WriteTurn::take(dir_fd, name, deadline);
  if (!turn) return fail(turn.error());
  // Writers in other processes (a second instance of the application) take
  // turns over the whole replacement, backup included, by a lock on the
  // folder itself: otherwise two of them could each remove the backup the
  // other was making, or back up a text that the other was replacing.
  Fd folder_lock(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_lock) return fail(os_error_text(errno));
  if (auto ok = lock_until(folder_lock.get(), deadline, path_at(dir_fd, name)); !ok) return ok;

  // Backup of the file as it is now; no file yet means no backup.
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
    if (auto ok = write_backup(dir_fd, name, name + ".bak"); !ok) return ok;
  }
  if (auto ok = write_and_rename_at(dir_fd, name, bytes, ReplaceAt{.sync = true, .deadline = deadline}); !ok) return ok;
  // The rename itself reaches the disk only with the folder.
  if (::fsync(dir_fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace arvelle
