// Child processes owned by RAII handles: pipes are created close-on-exec,
// the child is started with posix_spawn (or fork and exec when it must end
// with its parent), and a handle that goes away kills and reaps a child
// nobody waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace arvelle {

struct ExitStatus {
  bool exited = false;  // normal exit with `code`; otherwise killed by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)".
  std::string describe() const;
  static ExitStatus from_wait_status(int status);
};

struct SpawnOptions {
  enum class Input { Null, Pipe, Inherit };
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
  Input stdin_mode = Input::Null;
  bool capture_stdout = true;  // otherwise /dev/null
  bool capture_stderr = true;  // otherwise inherited
  bool own_process_group = false;  // kill() then ends the whole group
  // The child is killed (SIGKILL) when the thread that started it ends,
  // with the whole process or alone, so the caller keeps that thread until
  // the child has ended; a child whose parent is gone before it runs does
  // not run at all. Started by fork and exec rather than posix_spawn.
  bool end_with_parent = false;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to the inherited environment
  // A file the backend has opened and judged, which the child finds open
  // as kChildInputFd and reads by the name kChildInputPath: the tool then
  // reads that very file, whatever has happened to its path meanwhile.
  int input_fd = -1;
};

inline constexpr int kChildInputFd = 3;
inline constexpr const char* kChildInputPath = "/dev/fd/3";

class ChildProcess {
 public:
  // Fails with the system's text ("No such file or directory (os error 2)").
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  // Gives the pipe end to the caller, who then closes it.
  int release_stdout();
  int release_stderr();

  // Forced kill (SIGKILL), of the whole group when the child leads one.
  Status kill();
  // Waits for the child to end; a second call answers the same status.
  Result<ExitStatus> wait();
  bool reaped() const { return status_.has_value(); }

 private:
  void reset();
  pid_t pid_ = -1;
  bool own_group_ = false;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

struct CollectedOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;  // the deadline came before both streams ended
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads both captured streams to their end (interleaved, so neither pipe
// can fill up and stall the child) and closes them; does not wait. Takes
// pipe ends already released from their handle (-1 for one not captured),
// so the handle can be shared with a thread that kills it meanwhile. With
// a deadline, the reading stops there (`timed_out`).
CollectedOutput collect_output(int stdout_fd, int stderr_fd, Deadline deadline = std::nullopt);

// collect_output, then waits for the child; a child still writing at the
// deadline is killed first.
Result<std::pair<CollectedOutput, ExitStatus>> collect_and_wait(ChildProcess& child, Deadline deadline = std::nullopt);

// A short run: the program runs to completion with its output collected,
// standard input from the null device. It ends with the application,
// however the application ends (see end_with_parent). With a time limit, a
// run still going then is killed with its group and answered with
// `timed_out` set.
Result<std::pair<CollectedOutput, ExitStatus>> run_and_collect(
    const std::vector<std::string>& argv, int input_fd = -1,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace arvelle
