// Whole-file reads and crash-safe replacement of a file's content.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/result.hpp"

namespace arvelle {

// An owned file descriptor.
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
  // Hands the descriptor on to an owner that closes it.
  int release() { return std::exchange(fd_, -1); }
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

// What a read reports when a FIFO, a socket or a device stands where a file
// should be.
inline constexpr const char* kNotARegularFile = "not a regular file";

// Opens `path` (relative to `dir_fd`, links followed) for reading without
// ever waiting: a FIFO would block the open until a writer came, and its
// reads for as long as the writer stays. Only a regular file is accepted; a
// folder fails with the system's "Is a directory", anything else with
// kNotARegularFile.
Result<Fd> open_regular_file(int dir_fd, const char* path);
// The same checks for a descriptor opened elsewhere with O_NONBLOCK; on
// success its reads wait for the disk as usual.
Status require_regular_file(int fd);
// Everything from the descriptor's offset to its end.
Result<std::string> read_to_end(int fd);

// The whole file; fails with the system's text, also for bytes that are
// not UTF-8 ("stream did not contain valid UTF-8"). Only regular files are
// read (see open_regular_file).
Result<std::string> read_text_file(const std::filesystem::path& path);
// The whole file as bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes `content` to a temporary file in the same folder, flushes it to
// disk, renames it over `path` and syncs the folder: readers see the old
// content or the new one, never a part, even across a crash. The file keeps
// its permissions, and a symbolic link at `path` keeps pointing at it (a
// link whose file is missing gets that file created). Writers of one file
// in this process take turns.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view content);

// Content made piece by piece: `produce` hands each piece to the function it
// is given, which writes it out and fails when the write fails. A large file
// then needs no copy of itself in memory.
using PieceSink = std::function<Status(std::string_view piece)>;
using ContentProducer = std::function<Status(const PieceSink& put)>;
Status replace_file_atomically(const std::filesystem::path& path, const ContentProducer& produce);

// The one temporary name that stands in for `name` while it is replaced.
// Being fixed, a write cut short leaves at most one such file, and the next
// write of the same file removes it.
std::string temp_name_for(std::string_view name);
// Whether `name` has that form for some other name: such a file would be
// taken for a writer's leftover and removed, so no writer makes one.
bool is_temp_name(std::string_view name);
inline constexpr const char* kTempNameRefused =
    "a name of the form .<name>.tmp is kept for the temporary files of saving";

// How long a writer waits for another writer of the same file, in this
// process or another, before it gives up with kOtherWriterBusy naming the
// file: a writer stopped or hung elsewhere must not hold this one for good.
inline constexpr std::chrono::seconds kWriterPatience{5};
inline constexpr const char* kOtherWriterBusy = "gave up after 5 s waiting for another writer of '{}'";
using WriteDeadline = std::chrono::steady_clock::time_point;
inline WriteDeadline write_deadline() { return std::chrono::steady_clock::now() + kWriterPatience; }

// The file's name as text for messages: the folder open as `dir_fd` as
// the system names it, joined with `name`.
std::string path_at(int dir_fd, std::string_view name);

// The turn of one writer of `name` in the folder `dir_fd` among the writers
// in this process; found by the folder's identity, so two spellings of one
// folder (a link, `..`) share it while writers of different files never
// wait for each other. Fails with kOtherWriterBusy at the deadline.
class WriteTurn {
 public:
  static Result<WriteTurn> take(int dir_fd, const std::string& name, WriteDeadline deadline);

 private:
  std::shared_ptr<std::timed_mutex> mutex_;
  std::unique_lock<std::timed_mutex> lock_;
};

// An exclusive lock (flock) on the open file `fd`, waited for until the
// deadline; then kOtherWriterBusy naming `shown`.
Status lock_until(int fd, WriteDeadline deadline, const std::string& shown);

struct ReplaceAt {
  // The new file's permission bits; without them it gets those of any file
  // created here (0666 less the umask).
  std::optional<mode_t> mode;
  // Flush the file to disk before the rename, and the folder after it.
  bool sync = true;
  // Until when another writer's temporary file is waited for.
  std::optional<WriteDeadline> deadline;
};

// In the folder `dir_fd`: creates temp_name_for(name) afresh, writes
// `content` into it, and renames it over `name`; the caller holds the
// WriteTurn for `name`. The temporary file is locked while it is written,
// so writers in other processes take turns as well: one found at the name
// is waited for while its writer works (until the deadline), and removed
// when it is a leftover (its writer killed) or anything else planted there
// (a link is replaced, never written through; a folder is not removed and
// is named in the failure). On failure it is removed again. A name that
// is itself a temporary name (is_temp_name) is refused.
Status write_and_rename_at(int dir_fd, const std::string& name, std::string_view content, const ReplaceAt& how);
Status write_and_rename_at(int dir_fd, const std::string& name, const ContentProducer& produce, const ReplaceAt& how);

// The same for content that is best written straight to the descriptor of
// the temporary file (a copy made in the kernel).
using FileFiller = std::function<Status(int fd)>;
Status fill_and_rename_at(int dir_fd, const std::string& name, const FileFiller& fill, const ReplaceAt& how);

// Writes all bytes to a descriptor, retrying short writes.
Status write_all(int fd, std::string_view content);

std::string os_error_of(const std::error_code& ec);

}  // namespace arvelle
