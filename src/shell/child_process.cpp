/*
 * Starts child processes with optional pipes on the standard streams and one extra inherited
 * descriptor, then collects their output and reaps them. ChildProcess::spawn() builds argv and the
 * environment, then starts the child with posix_spawnp, or with fork and exec when it must end
 * with its starter; the parent's pipe ends move into the ChildProcess. collect_output() drains
 * stdout and stderr together with poll until both close or a deadline passes, and
 * collect_and_wait() kills on timeout before waiting. A ChildProcess dropped while its child is
 * not yet reaped kills that child and waits for it.
 */
#include "shell/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/text.hpp"

extern char** environ;

namespace arvelle {
namespace {

// Setting the slot to -1 makes a later close from a destructor or reset() do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends are O_CLOEXEC so no other child inherits them; spawn swaps the parent's end out, and
// the destructor closes whatever is left, including the child's end once the child has started.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Signals that the parent ignores or handles and that the child must feel.
constexpr int kSignalsMadeDefault[] = {SIGPIPE, SIGINT, SIGTERM};

}  // namespace

// Exit code 3 gives "exit status: 3"; signal 9 gives "signal: 9 (SIGKILL)", with " (core dumped)"
// added when a core was written.
std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  const char* abbrev = sigabbrev_np(signal);
  std::string out = "signal: " + std::to_string(signal);
  if (abbrev) out += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

// A status that is neither an exit nor a signal leaves the fields as default-constructed.
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

namespace {

// The usual start: the pipe ends go onto the standard streams, signals
// the parent blocks or catches are as new in the child.
Result<pid_t> spawn_child(const SpawnOptions& options, int in_fd, int out_fd, int err_fd, char** argv, char** env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_mode == SpawnOptions::Input::Pipe)
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else if (options.stdin_mode == SpawnOptions::Input::Null)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Without capture, the child inherits the parent's stderr.
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Never equal to kChildInputFd (see spawn), so the copy is a plain dup2
  // that leaves close-on-exec off.
  if (options.input_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.input_fd, kChildInputFd);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETSIGMASK with an empty set unblocks every signal in the child, and SETSIGDEF resets only the
  // listed signals to their default action.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (const int sig : kSignalsMadeDefault) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error code instead of setting errno, so rc is the value that gets
  // described.
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

// The same start by fork and exec, for what posix_spawn cannot ask for:
// the kernel kills the child when the thread that started it ends, and a
// child that finds its parent gone already ends before it runs (nobody
// would ever end it). Between fork and exec only async-signal-safe calls
// are made; what stops the exec goes back as an errno through a pipe that
// the exec itself closes.
Result<pid_t> fork_child(const SpawnOptions& options, int in_fd, int out_fd, int err_fd, char** argv, char** env) {
  Pipe report;
  if (!report.open()) return fail(os_error_text(errno));
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  // This is decided before fork so the child does no string work; it picks execve for a path and
  // execvpe for a name searched on PATH.
  const bool has_slash = std::strchr(argv[0], '/') != nullptr;
  // This is taken before fork so the child can compare getppid() with it: a child already
  // reparented would never get the death signal it just asked for.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    // Writes the errno as one int through the report pipe, then exits with 127.
    const auto give_up = [&](int error) {
      (void)!::write(report.write, &error, sizeof error);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
    if (::getppid() != parent) ::_exit(127);
    if (options.own_process_group && ::setpgid(0, 0) != 0) give_up(errno);
    struct sigaction as_new{};
    as_new.sa_handler = SIG_DFL;
    for (const int sig : kSignalsMadeDefault) ::sigaction(sig, &as_new, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const auto onto = [&](int fd, int target) {
      // A descriptor already in place only loses its close-on-exec flag.
      if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) < 0) give_up(errno);
    };
    const auto null_onto = [&](int target, int mode) {
      const int fd = ::open("/dev/null", mode);
      if (fd < 0) give_up(errno);
      onto(fd, target);
      // The temporary /dev/null descriptor is closed unless open returned the target itself, for
      // example 0 when stdin was closed.
      if (fd != target) ::close(fd);
    };
    if (options.stdin_mode == SpawnOptions::Input::Pipe)
      onto(in_fd, 0);
    else if (options.stdin_mode == SpawnOptions::Input::Null)
      null_onto(0, O_RDONLY);
    if (options.capture_stdout)
      onto(out_fd, 1);
    else
      null_onto(1, O_WRONLY);
    if (options.capture_stderr) onto(err_fd, 2);
    if (options.input_fd >= 0) onto(options.input_fd, kChildInputFd);
    if (cwd && ::chdir(cwd) != 0) give_up(errno);
    // A path runs as posix_spawn would run it (execvpe would hand a file
    // that is not a program to the shell).
    if (has_slash)
      ::execve(argv[0], argv, env);
    else
      ::execvpe(argv[0], argv, env);
    give_up(errno);
  }
  // The write end is closed here so the read below sees end of file once a successful exec closes
  // the child's copy; an open copy in the parent would keep the read waiting.
  close_fd(report.write);
  int error = 0;
  ssize_t n;
  do n = ::read(report.read, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  // A full int means exec never happened, so the child is reaped to leave no zombie and its errno
  // becomes the failure; a read of 0 means exec succeeded.
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(error));
  }
  return pid;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));
  Pipe in, out, err;
  if (options.stdin_mode == SpawnOptions::Input::Pipe && !in.open()) return fail(os_error_text(errno));
  if (options.capture_stdout && !out.open()) return fail(os_error_text(errno));
  if (options.capture_stderr && !err.open()) return fail(os_error_text(errno));

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  // With extra variables, an inherited entry is dropped only when its name matches exactly and is
  // followed by '='; extra PATH drops "PATH=..." but keeps "PATHEXT=...". Without extras, the
  // parent's environ passes unchanged.
  if (!options.extra_env.empty()) {
    for (const auto& [k, v] : options.extra_env) env_storage.push_back(k + "=" + v);
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto& [k, v] : options.extra_env)
        if (strncmp(*e, k.c_str(), k.size()) == 0 && (*e)[k.size()] == '=') replaced = true;
      if (!replaced) envp.push_back(*e);
    }
    // env_storage is complete before these pointers are taken, so no later growth can move the
    // strings they point into.
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  // The input goes onto its place in the child from a number above the
  // standard streams and that place, so no earlier copy lands on it.
  SpawnOptions placed_input;
  const SpawnOptions* used = &options;
  int input_copy = -1;
  if (options.input_fd >= 0) {
    // F_DUPFD_CLOEXEC keeps this copy out of other children; only the dup2 onto kChildInputFd in
    // the child clears the flag.
    input_copy = ::fcntl(options.input_fd, F_DUPFD_CLOEXEC, kChildInputFd + 1);
    if (input_copy < 0) return fail(os_error_text(errno));
    placed_input = options;
    placed_input.input_fd = input_copy;
    used = &placed_input;
  }
  const auto start = options.end_with_parent ? fork_child : spawn_child;
  auto pid = start(*used, in.read, out.write, err.write, argv.data(), env);
  // The copy is closed whether or not the start succeeded, since the child holds its own by then.
  close_fd(input_copy);
  if (!pid) return fail(pid.error());

  ChildProcess child;
  child.pid_ = *pid;
  child.own_group_ = options.own_process_group;
  std::swap(child.stdin_fd_, in.write);
  std::swap(child.stdout_fd_, out.read);
  std::swap(child.stderr_fd_, err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), own_group_(o.own_group_), stdin_fd_(o.stdin_fd_), stdout_fd_(o.stdout_fd_),
      stderr_fd_(o.stderr_fd_), status_(o.status_) {
  // The moved-from object gets pid -1 and no status, so its destructor neither kills nor waits.
  o.pid_ = -1;
  o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
  o.status_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended and reaped before the other's is taken over.
    reset();
    pid_ = o.pid_;
    own_group_ = o.own_group_;
    stdin_fd_ = o.stdin_fd_;
    stdout_fd_ = o.stdout_fd_;
    stderr_fd_ = o.stderr_fd_;
    status_ = o.status_;
    o.pid_ = -1;
    o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
    o.status_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  // A child not yet waited for is killed and reaped, so dropping a ChildProcess leaves neither a
  // running process nor a zombie.
  if (pid_ > 0 && !status_) {
    (void)kill();
    (void)wait();
  }
  pid_ = -1;
  status_.reset();
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

int ChildProcess::release_stdout() { return std::exchange(stdout_fd_, -1); }
int ChildProcess::release_stderr() { return std::exchange(stderr_fd_, -1); }

Status ChildProcess::kill() {
  if (pid_ <= 0) return fail(os_error_text(ESRCH));
  // Once the child is reaped, its pid may belong to another process, so no signal is sent.
  if (status_) return fail(os_error_text(ESRCH));
  // A negative pid signals the whole process group, descendants included; if that fails, only the
  // child itself is killed.
  if (own_group_ && ::kill(-pid_, SIGKILL) == 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  // The status is cached because waitpid reaps a pid only once, so later calls return the first
  // result.
  if (status_) return *status_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(os_error_text(errno));
  }
  status_ = ExitStatus::from_wait_status(status);
  return *status_;
}

CollectedOutput collect_output(int stdout_fd, int stderr_fd, Deadline deadline) {
  CollectedOutput out;
  int fds[2] = {stdout_fd, stderr_fd};
  std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfds[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        pfds[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    int wait_ms = -1;
    if (deadline) {
      // Rounding up makes a remainder under a millisecond wait 1 ms instead of ending early, and
      // the cap of 2^30 ms keeps the value within poll's int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        out.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    const int ready = ::poll(pfds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // POLLHUP and POLLERR also lead to a read, which returns 0 or an error, so a closed pipe
      // gets its descriptor closed.
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      const ssize_t r = ::read(fds[i], buf, sizeof buf);
      // EINTR leaves the descriptor open for the next round, while end of file or any other error
      // closes it.
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int& fd : fds) close_fd(fd);  // poll itself failed, or the time is up
  return out;
}

Result<std::pair<CollectedOutput, ExitStatus>> collect_and_wait(ChildProcess& child, Deadline deadline) {
  CollectedOutput out = collect_output(child.release_stdout(), child.release_stderr(), deadline);
  // Killing first keeps wait() from blocking on a child that outlived the deadline; with its own
  // group, descendants holding the pipes are killed too.
  if (out.timed_out) (void)child.kill();
  auto status = child.wait();
  if (!status) return fail(status.error());
  return std::pair{std::move(out), *status};
}

Result<std::pair<CollectedOutput, ExitStatus>> run_and_collect(const std::vector<std::string>& argv, int input_fd,
                                                               std::optional<std::chrono::milliseconds> time_limit) {
  SpawnOptions options;
  options.argv = argv;
  options.input_fd = input_fd;
  // However the application ends, a probe does not stay behind it.
  options.end_with_parent = true;
  // A run that overstays is ended with whatever it started.
  options.own_process_group = time_limit.has_value();
  Deadline deadline;
  // The deadline is set only with a time limit; without one, collection lasts until both streams
  // close.
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(child.error());
  return collect_and_wait(*child, deadline);
}

}  // namespace arvelle
