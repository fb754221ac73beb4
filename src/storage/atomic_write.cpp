#include "storage/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "storage/fd.hpp"
#include "storage/path_text.hpp"

namespace arvelle {
namespace {

// One lock per target file, found by the folder's identity and the name, so
// two spellings of one folder (a link, `..`) share it while writers of
// different manifests never wait for each other.
using TargetKey = std::tuple<dev_t, ino_t, std::string>;

std::shared_ptr<std::mutex> lock_for(const TargetKey& key) {
  static std::mutex registry_mutex;
  static std::map<TargetKey, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  if (registry.size() > 256) std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
  auto& slot = registry[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// Removes a leftover entry at `name` (a stale temporary file, an older
// backup, a planted link), so the fresh file can be created exclusively.
Status remove_leftover(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return fail(os_error_text(errno));
}

// The current file (links followed) copied to `backup`, created anew.
Status write_backup(int dir_fd, const std::string& name, const std::string& backup) {
  Fd source(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(source.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("the source path is neither a regular file nor a symlink to a regular file");
  if (auto ok = remove_leftover(dir_fd, backup); !ok) return ok;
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
  struct stat dir_st{};
  if (::fstat(dir.get(), &dir_st) != 0) return fail(os_error_text(errno));
  const auto lock = lock_for({dir_st.st_dev, dir_st.st_ino, *name});
  std::lock_guard guard(*lock);

  // Backup of the file as it is now; no file yet means no backup.
  struct stat st{};
  if (::fstatat(dir.get(), name->c_str(), &st, 0) == 0) {
    if (auto ok = write_backup(dir.get(), *name, *name + ".bak"); !ok) return ok;
  }

  const std::string temp = "." + *name + ".tmp";
  if (auto ok = remove_leftover(dir.get(), temp); !ok) return ok;
  Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(os_error_text(errno));
  if (auto ok = write_all(out.get(), bytes); !ok) return ok;
  if (::fsync(out.get()) != 0) return fail(os_error_text(errno));
  if (auto ok = out.close(); !ok) return ok;
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name->c_str()) != 0) return fail(os_error_text(errno));
  // The rename itself reaches the disk only with the folder.
  if (::fsync(dir.get()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace arvelle
