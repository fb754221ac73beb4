#include "core/file_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <tuple>

#include "core/text.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkHops = 40;

// The file that `path` stands for: a symbolic link is followed link by
// link, also when the file at its end does not exist yet, so that a save
// through the link creates that file instead of replacing the link.
Result<fs::path> link_destination(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) return fail(os_error_of(ec));
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return fail(os_error_text(ELOOP));
}

// Whether `name` in the folder still names the file open as `fd`.
bool still_at(int dir_fd, const std::string& name, int fd) {
  struct stat at_name{}, open_file{};
  return ::fstatat(dir_fd, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open_file) == 0 &&
         at_name.st_dev == open_file.st_dev && at_name.st_ino == open_file.st_ino;
}

// The signal that cuts a wait for another process's lock at its deadline
// (see lock_until); its handler does nothing, and it does not restart the
// wait.
int deadline_signal() {
  static const int signal = [] {
    const int sig = SIGRTMIN + 7;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    return sig;
  }();
  return signal;
}

// Each turn of the loop below follows a step of another writer (one that
// finished, or a leftover removed); this many turns mean something keeps
// putting files at the name.
constexpr int kTempFileTurns = 64;

// The fixed temporary file `temp`, created afresh for this writer and
// locked (flock) until it is renamed or removed. Writers in this process
// take turns by WriteTurn already; the lock keeps writers in other
// processes (a second instance of the application) apart. A file found at
// the name is a writer's at work, whose lock is waited for until the
// deadline, or a leftover of a writer that was killed, or anything else
// planted there: what is still at the name once its lock is free is
// removed, never written through. A folder there is left alone and named.
Result<Fd> take_temp_file(int dir_fd, const std::string& temp, WriteDeadline deadline, const std::string& shown) {
  for (int turn = 0; turn < kTempFileTurns; ++turn) {
    Fd fresh(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fresh) {
      if (auto ok = lock_until(fresh.get(), deadline, shown); !ok) return fail(ok.error());
      // Taken for a leftover and removed by another writer before the lock
      // was ours.
      if (still_at(dir_fd, temp, fresh.get())) return fresh;
      continue;
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
    // A link at the name fails to open (O_NOFOLLOW), a FIFO opens at once.
    Fd found(::openat(dir_fd, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (found) {
      struct stat st{};
      if (::fstat(found.get(), &st) != 0) return fail(os_error_text(errno));
      if (S_ISDIR(st.st_mode))
        return fail("'" + path_at(dir_fd, temp) + "' is in the way: " + os_error_text(EISDIR));
      if (S_ISREG(st.st_mode)) {
        if (auto ok = lock_until(found.get(), deadline, shown); !ok) return fail(ok.error());
        if (!still_at(dir_fd, temp, found.get())) continue;  // its writer renamed or removed it
      }
    } else if (errno == ENOENT) {
      continue;
    }
    if (::unlinkat(dir_fd, temp.c_str(), 0) != 0 && errno != ENOENT)
      return fail("'" + path_at(dir_fd, temp) + "' is in the way: " + os_error_text(errno));
  }
  return fail(os_error_text(EAGAIN));
}

}  // namespace

Status Fd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return {};
}

std::string os_error_of(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

Result<Fd> open_regular_file(int dir_fd, const char* path) {
  Fd f(::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f) return fail(os_error_text(errno));
  if (auto regular = require_regular_file(f.get()); !regular) return fail(regular.error());
  return f;
}

Status require_regular_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(kNotARegularFile);
  // Reads of a regular file wait for the disk as usual.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {};
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto f = open_regular_file(AT_FDCWD, path.c_str());
  if (!f) return fail(f.error());
  return read_to_end(f->get());
}

Result<std::string> read_to_end(int fd) {
  std::string out;
  if (struct stat st{}; ::fstat(fd, &st) == 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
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

std::string temp_name_for(std::string_view name) { return "." + std::string(name) + ".tmp"; }

bool is_temp_name(std::string_view name) {
  return name.size() > std::string_view("..tmp").size() && name.starts_with('.') && name.ends_with(".tmp");
}

std::string path_at(int dir_fd, std::string_view name) {
  char folder[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
  const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof folder) return std::string(name);
  std::string out(folder, static_cast<size_t>(n));
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return utf8_lossy(out);
}

Status lock_until(int fd, WriteDeadline deadline, const std::string& shown) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno != EWOULDBLOCK && errno != EINTR) return fail(os_error_text(errno));
  // The lock is waited for as the kernel queues its waiters (asking again
  // now and then would let busy writers take it ahead for good), and the
  // wait is cut at the deadline by a signal to this thread alone, whose
  // handler does nothing: the wait then returns EINTR. The timer goes on
  // ticking past the deadline, so a tick that came just before the wait
  // began does not leave it waiting.
  const int signal = deadline_signal();
  sigset_t just_that;
  sigemptyset(&just_that);
  sigaddset(&just_that, signal);
  sigset_t before;
  ::pthread_sigmask(SIG_UNBLOCK, &just_that, &before);
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal;
  event._sigev_un._tid = ::gettid();
  timer_t timer;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return fail(os_error_text(error));
  }
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  struct itimerspec when {};
  when.it_value.tv_sec = secs.count();
  when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count();
  when.it_interval.tv_nsec = 10'000'000;
  ::timer_settime(timer, 0, &when, nullptr);
  Status result;
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) break;
    if (errno != EINTR) {
      result = fail(os_error_text(errno));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result = fail(format_message(kOtherWriterBusy, shown));
      break;
    }
  }
  // A tick is handled the moment it is sent, so none is left pending for a
  // later call of this thread once the timer is gone.
  ::timer_delete(timer);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

Result<WriteTurn> WriteTurn::take(int dir_fd, const std::string& name, WriteDeadline deadline) {
  struct stat st{};
  if (::fstat(dir_fd, &st) != 0) return fail(os_error_text(errno));
  using Key = std::tuple<dev_t, ino_t, std::string>;
  // Kept for the life of the process: writers may still run while static
  // objects are destroyed at exit.
  static auto* registry_mutex = new std::mutex;
  static auto* registry = new std::map<Key, std::weak_ptr<std::timed_mutex>>;
  WriteTurn turn;
  {
    std::lock_guard guard(*registry_mutex);
    if (registry->size() > 256) std::erase_if(*registry, [](const auto& e) { return e.second.expired(); });
    auto& slot = (*registry)[Key{st.st_dev, st.st_ino, name}];
    turn.mutex_ = slot.lock();
    if (!turn.mutex_) {
      turn.mutex_ = std::make_shared<std::timed_mutex>();
      slot = turn.mutex_;
    }
  }
  turn.lock_ = std::unique_lock(*turn.mutex_, deadline);
  if (!turn.lock_.owns_lock()) return fail(format_message(kOtherWriterBusy, path_at(dir_fd, name)));
  return turn;
}

Status write_and_rename_at(int dir_fd, const std::string& name, std::string_view content, const ReplaceAt& how) {
  return write_and_rename_at(dir_fd, name, [content](const PieceSink& put) { return put(content); }, how);
}

// A file to be flushed before its rename is handed to the disk in runs of
// this size as it is written: the flush then finds little left to write,
// and the disk works while the content is still being made.
constexpr off_t kWriteBehindBytes = off_t{8} << 20;

Status write_and_rename_at(int dir_fd, const std::string& name, const ContentProducer& produce, const ReplaceAt& how) {
  const auto fill = [&produce, &how](int fd) {
    off_t written = 0, handed = 0;
    return produce([&](std::string_view piece) -> Status {
      if (auto ok = write_all(fd, piece); !ok) return ok;
      written += static_cast<off_t>(piece.size());
      if (how.sync && written - handed >= kWriteBehindBytes) {
        // Only a start: the flush before the rename still waits for all.
        (void)::sync_file_range(fd, handed, written - handed, SYNC_FILE_RANGE_WRITE);
        handed = written;
      }
      return {};
    });
  };
  return fill_and_rename_at(dir_fd, name, fill, how);
}

Status fill_and_rename_at(int dir_fd, const std::string& name, const FileFiller& fill, const ReplaceAt& how) {
  if (is_temp_name(name)) return fail(kTempNameRefused);
  const std::string temp = temp_name_for(name);
  auto out = take_temp_file(dir_fd, temp, how.deadline.value_or(write_deadline()), path_at(dir_fd, name));
  if (!out) return fail(out.error());
  // From here the file is this writer's alone (it holds the lock): it goes
  // again when the write fails.
  auto discard = [&](std::string message) -> Status {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(std::move(message));
  };
  if (how.mode && ::fchmod(out->get(), *how.mode) != 0) return discard(os_error_text(errno));
  if (auto ok = fill(out->get()); !ok) return discard(ok.error());
  if (how.sync && ::fsync(out->get()) != 0) return discard(os_error_text(errno));
  // The lock stays with a second descriptor of the file until the rename
  // has freed the name; closing the first tells of a write error that the
  // file system reports only then.
  Fd holder(::fcntl(out->get(), F_DUPFD_CLOEXEC, 0));
  if (!holder) return discard(os_error_text(errno));
  if (auto ok = out->close(); !ok) return discard(ok.error());
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return discard(os_error_text(errno));
  return {};
}

Status replace_file_atomically(const std::filesystem::path& requested, std::string_view content) {
  return replace_file_atomically(requested, [content](const PieceSink& put) { return put(content); });
}

Status replace_file_atomically(const std::filesystem::path& requested, const ContentProducer& produce) {
  // Through a symbolic link, the file it names is replaced and the link
  // stays, as with a rewrite in place.
  auto path = link_destination(requested);
  if (!path) return fail(path.error());
  const std::string name = path->filename().string();
  if (name.empty() || name == "." || name == "..") return fail(os_error_text(EISDIR));
  const fs::path dir = path->has_parent_path() ? path->parent_path() : fs::path(".");
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that may be written but not listed can still take the file;
  // only its sync is then skipped.
  if (!folder && errno == EACCES) folder = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(os_error_text(errno));
  const auto deadline = write_deadline();
  auto turn = WriteTurn::take(folder.get(), name, deadline);
  if (!turn) return fail(turn.error());

  // The new content keeps the permissions of the file it replaces; a new
  // file gets those of any file created here.
  ReplaceAt how{.deadline = deadline};
  struct stat old_file{};
  if (::fstatat(folder.get(), name.c_str(), &old_file, 0) == 0 && S_ISREG(old_file.st_mode))
    how.mode = old_file.st_mode & 07777;
  if (auto ok = write_and_rename_at(folder.get(), name, produce, how); !ok) return ok;
  // The rename itself reaches the disk only with the folder.
  ::fsync(folder.get());
  return {};
}

}  // namespace arvelle
