#include "shell/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/text.hpp"

extern char** environ;

namespace arvelle {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  const char* abbrev = sigabbrev_np(signal);
  std::string out = "signal: " + std::to_string(signal);
  if (abbrev) out += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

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

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));
  Pipe in, out, err;
  if (options.stdin_mode == SpawnOptions::Input::Pipe && !in.open()) return fail(os_error_text(errno));
  if (options.capture_stdout && !out.open()) return fail(os_error_text(errno));
  if (options.capture_stderr && !err.open()) return fail(os_error_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_mode == SpawnOptions::Input::Pipe)
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  else if (options.stdin_mode == SpawnOptions::Input::Null)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout)
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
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
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.extra_env.empty()) {
    for (const auto& [k, v] : options.extra_env) env_storage.push_back(k + "=" + v);
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto& [k, v] : options.extra_env)
        if (strncmp(*e, k.c_str(), k.size()) == 0 && (*e)[k.size()] == '=') replaced = true;
      if (!replaced) envp.push_back(*e);
    }
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));

  ChildProcess child;
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  std::swap(child.stdin_fd_, in.write);
  std::swap(child.stdout_fd_, out.read);
  std::swap(child.stderr_fd_, err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), own_group_(o.own_group_), stdin_fd_(o.stdin_fd_), stdout_fd_(o.stdout_fd_),
      stderr_fd_(o.stderr_fd_), status_(o.status_) {
  o.pid_ = -1;
  o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
  o.status_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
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
  if (status_) return fail(os_error_text(ESRCH));
  if (own_group_ && ::kill(-pid_, SIGKILL) == 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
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

CollectedOutput collect_output(int stdout_fd, int stderr_fd) {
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
    if (::poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      const ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int& fd : fds) close_fd(fd);  // poll itself failed
  return out;
}

Result<std::pair<CollectedOutput, ExitStatus>> collect_and_wait(ChildProcess& child) {
  CollectedOutput out = collect_output(child.release_stdout(), child.release_stderr());
  auto status = child.wait();
  if (!status) return fail(status.error());
  return std::pair{std::move(out), *status};
}

Result<std::pair<CollectedOutput, ExitStatus>> run_and_collect(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(child.error());
  return collect_and_wait(*child);
}

}  // namespace arvelle
