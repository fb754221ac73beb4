/*
 * Starts the given binary with "--headless" on three pipes and talks to it in JSON lines. The
 * constructor spawns the process and two reader threads: one parses each complete stdout line into
 * lines_, the other collects stderr text, both under mutex_ and waking changed_. send and call
 * write a command with a rising id, and wait_line and wait_reply scan lines_ under the lock until
 * a match, the end of output or the deadline. The destructor closes input, waits for the exit
 * (killing after ten seconds), then joins the readers before closing their descriptors.
 */
#include "support/headless.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace arvelle::test {

Headless::Headless(HeadlessOptions options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child's exec; the dup2 copies at 0, 1 and 2 do not
  // carry the flag, so only those survive.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The flag belongs to the read end alone: this side's writes still block.
  if (options.nonblocking_input && fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK) != 0)
    throw std::runtime_error("fcntl");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  // Inherited entries whose key is overridden in env or listed in unset_env are dropped, then the
  // overrides are appended, so each key appears once: inherited HOME=/x with env {HOME: /t} leaves
  // only HOME=/t.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    bool drop = options.env.contains(key);
    for (const auto& u : options.unset_env) drop = drop || u == key;
    if (!drop) env_store.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  // envp and argv point into env_store's and args' strings, which must outlive posix_spawn; the
  // pointers are taken only after the vectors stop growing, so no reallocation moves them.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{options.binary, "--headless"};
  for (const auto& a : options.extra_args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // posix_spawn does not search PATH, so binary must be a path, and it returns the error number
  // instead of setting errno, hence strerror(rc).
  const int rc = posix_spawn(&pid_, options.binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here so that the readers see end of file once the child and
  // anything it left behind close theirs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + strerror(rc));
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The readers start only after out_fd_ and err_fd_ are set, since they read them through this.
  out_reader_ = std::thread([this] { read_stdout(); });
  err_reader_ = std::thread([this] { read_stderr(); });
}

Headless::~Headless() {
  close_input();
  if (!wait_exit(std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  // Joined before the descriptors close, as a reader may still be blocked in read on them.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Headless::read_stdout() {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or any error other than EINTR ends the loop and marks the stream closed.
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    raw_out_.append(buf, n);
    // Only the new bytes are searched: a long line costs its length once.
    size_t from = pending.size();
    pending.append(buf, n);
    size_t pos;
    while ((pos = pending.find('\n', from)) != std::string::npos) {
      // With exceptions off, a line that is not JSON becomes a discarded value instead of throwing
      // on this thread, so it still takes its place in lines_. A read of "a\nb" stores "a" and
      // keeps "b" pending for the next read.
      lines_.push_back(Json::parse(std::string_view(pending).substr(0, pos), nullptr, false));
      pending.erase(0, pos + 1);
      // After the erase, what remains starts just past the newline found and none of it has been
      // searched, so the search restarts at 0.
      from = 0;
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  out_closed_ = true;
  changed_.notify_all();
}

void Headless::read_stderr() {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    err_.append(buf, n);
  }
  std::lock_guard lock(mutex_);
  err_closed_ = true;
  changed_.notify_all();
}

void Headless::send_line(const std::string& line) { send_raw(line + "\n"); }

void Headless::send_raw(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(in_fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero or failed write other than EINTR throws; a full pipe makes write block, since this
    // end stays blocking.
    if (n <= 0) throw std::runtime_error("cannot write to the headless process");
    off += n;
  }
}

Json Headless::send(const std::string& cmd, const Json& args) {
  Json id = next_id_++;
  send_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  return id;
}

Json Headless::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  return wait_reply(send(cmd, args), timeout);
}

// Scans from index 0, so a line that arrived before the call is found too; the first match wins.
Json Headless::wait_line(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (match(lines_[seen])) return lines_[seen];
    // Checked only after the scan, so lines read before the end of output can still match.
    if (out_closed_) throw std::runtime_error("headless process closed its output; stderr: " + err_);
    // A timeout that coincides with new lines is ignored once, so those lines are scanned before
    // throwing; spurious wakeups just rescan.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size())
      throw std::runtime_error("timed out waiting for a line; stderr: " + err_);
  }
}

Json Headless::wait_reply(const Json& id, std::chrono::milliseconds timeout) {
  // Lines with the same id but neither "ok" nor "error" are skipped.
  return wait_line([&](const Json& l) { return l.is_object() && l.contains("id") && l["id"] == id &&
                                               (l.contains("ok") || l.contains("error")); },
                   timeout);
}

std::vector<Json> Headless::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void Headless::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  // -1 marks the input closed, so later calls and the destructor close nothing twice.
  in_fd_ = -1;
}

std::optional<int> Headless::wait_exit(std::chrono::milliseconds timeout) {
  // The status is cached, so the destructor's call after a test's call returns at once.
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polled every 5 ms with WNOHANG until the deadline; the value kept is the raw wait status,
    // for WIFEXITED and its kin.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = status;
      // What the process wrote before it ended is read to the end, unless a
      // child it left behind still holds the pipes.
      std::unique_lock lock(mutex_);
      // Waits up to two seconds for both readers to reach end of file.
      changed_.wait_for(lock, std::chrono::seconds(2), [this] { return out_closed_ && err_closed_; });
      return exit_status_;
    }
    // waitpid failing, as when the child was reaped elsewhere, answers nothing, like a timeout.
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Headless::stderr_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string Headless::raw_stdout() {
  std::lock_guard lock(mutex_);
  return raw_out_;
}

Json ok_of(const Json& reply) {
  if (!reply.contains("ok")) throw std::runtime_error("command failed: " + reply.dump());
  return reply["ok"];
}

std::string error_of(const Json& reply) {
  // A present "error" that is not a string makes get throw.
  return reply.contains("error") ? reply["error"].get<std::string>() : std::string();
}

}  // namespace arvelle::test
