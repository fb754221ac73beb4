// What the benchmarks share: one scratch folder that is removed however the
// run ends (normally, by SIGINT/SIGTERM/SIGHUP, or killed outright), the
// real `arvelle --headless` process driven as a page drives it, bare runs of
// the peer tools, and pairs of runs alternated (A B B A ...) whose medians
// and ratio are printed last, one line per figure.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace arvelle::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Children that are running now; a stopping signal passes on to them.
namespace detail {
inline std::array<std::atomic<pid_t>, 64> running{};

inline void track(pid_t pid) {
  for (auto& slot : running) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}
inline void untrack(pid_t pid) {
  for (auto& slot : running) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

extern "C" inline void on_stop_signal(int sig) {
  for (auto& slot : running)
    if (const pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGTERM);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace detail

// The folder everything a benchmark makes goes into. Made on first use and
// removed when the program ends normally. A janitor process removes it too
// once every holder of a pipe's write end has gone: the benchmark and every
// process it started inherit that end, so the folder goes only after the
// last of them, also when the benchmark was stopped by a signal or killed.
class Scratch {
 public:
  static const fs::path& dir() {
    static Scratch scratch;
    return scratch.path_;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "arvelle-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    start_janitor();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, detail::on_stop_signal);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  void start_janitor() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: a ^C at the terminal does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const std::string dir = path_.string();
    const char* argv[] = {"/bin/sh", "-c", "cat >/dev/null; rm -rf -- \"$0\"", dir.c_str(), nullptr};
    pid_t pid;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) throw std::runtime_error("cannot start the janitor");
    // From now on every child inherits the write end.
    ::fcntl(fds[1], F_SETFD, 0);
  }

  fs::path path_;
};

inline void write_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) throw std::runtime_error("cannot write " + path.string());
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Runs a program found on PATH with its output discarded; true on exit 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  detail::track(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  detail::untrack(pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An H.264 clip made by ffmpeg from its test sources: `video` a lavfi
// source ("testsrc=size=...:rate=...:duration=..."), `audio` one for an AAC
// track ("sine=duration=60"), or none.
inline void make_clip(const fs::path& out, const std::string& video, const std::string& audio = "") {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", video};
  if (!audio.empty()) argv.insert(argv.end(), {"-f", "lavfi", "-i", audio});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (!audio.empty()) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
  argv.push_back(out.string());
  if (!run_quietly(argv)) throw std::runtime_error("cannot make the clip " + out.string());
}

// A program whose standard input and output are pipes to this process,
// read and written a line at a time.
class LinePeer {
 public:
  LinePeer(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string log = (Scratch::dir() / "stderr.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) envs.push_back(entry);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    detail::track(pid_);
    to_ = in[1];
    from_ = out[0];
  }
  ~LinePeer() {
    ::close(to_);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    detail::untrack(pid_);
    ::close(from_);
  }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  pid_t pid() const { return pid_; }

  void send(std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(to_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the peer stopped reading");
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next line, without its line feed.
  std::string read_line() { return std::string(next_line()); }
  // The same without a copy: valid until the next read. A large answer is
  // not copied again on the bench's side, in fresh memory, inside the time.
  std::string_view next_line() {
    buffer_.erase(0, taken_);
    taken_ = 0;
    for (;;) {
      if (const size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        scanned_ = 0;
        taken_ = nl + 1;
        return std::string_view(buffer_).substr(0, nl);
      }
      scanned_ = buffer_.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the peer closed its output");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  size_t scanned_ = 0;
  size_t taken_ = 0;  // bytes of buffer_ handed out as a line
};

// The real backend over its JSON-lines bridge, with its home, data and
// Documents folders inside the scratch folder: the workspace root is
// documents() / "Arvelle".
class Backend {
 public:
  explicit Backend(std::map<std::string, std::string> extra_env = {})
      : home_(make_home()), process_({ARVELLE_BIN, "--headless"}, env_for(home_, std::move(extra_env))) {}

  const fs::path& home() const { return home_; }
  fs::path workspace() const { return home_ / "Documents" / "Arvelle"; }
  pid_t pid() const { return process_.pid(); }

  // A command line, ready to send (made before the clock starts).
  std::string line(std::string_view cmd, const nlohmann::json& args) {
    return nlohmann::json{{"id", ++next_id_}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  }
  // Sends a line made by line() and waits for its answer; events on the
  // way are passed over. Throws with the error when the command failed.
  std::string call(const std::string& command_line) { return std::string(answer_to(command_line)); }
  // Sends lines made by line() at once and waits until each is answered,
  // in whatever order the answers come.
  void send_all(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& l : lines) joined += l;
    process_.send(joined);
    for (size_t answered = 0; answered < lines.size();)
      if (process_.next_line().starts_with("{\"id\":")) ++answered;
  }
  // The time a page waits for the answer.
  double timed_call(const std::string& command_line) {
    const auto start = Clock::now();
    answer_to(command_line);
    return seconds_since(start);
  }

 private:
  // The answer's line, valid until the next read.
  std::string_view answer_to(const std::string& command_line) {
    process_.send(command_line);
    const std::string head = "{\"id\":" + std::to_string(next_id_) + ",";
    for (;;) {
      const std::string_view reply = process_.next_line();
      if (!reply.starts_with(head)) continue;
      if (reply.compare(head.size(), 5, "\"ok\":") != 0)
        throw std::runtime_error("the command failed: " + std::string(reply.substr(0, 400)));
      return reply;
    }
  }

  static fs::path make_home() {
    static int count = 0;
    const fs::path home = Scratch::dir() / ("home-" + std::to_string(++count));
    fs::create_directories(home / "Documents" / "Arvelle");
    return home;
  }
  static std::map<std::string, std::string> env_for(const fs::path& home, std::map<std::string, std::string> env) {
    env.try_emplace("HOME", home.string());
    env.try_emplace("XDG_DATA_HOME", (home / ".local/share").string());
    env.try_emplace("XDG_CONFIG_HOME", (home / ".config").string());
    env.try_emplace("XDG_CACHE_HOME", (home / ".cache").string());
    env.try_emplace("XDG_DOCUMENTS_DIR", (home / "Documents").string());
    return env;
  }

  fs::path home_;
  LinePeer process_;
  long next_id_ = 0;
};

// The resident memory of a process, in MiB (VmRSS).
inline double resident_mib(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no status of process " + std::to_string(pid));
  char text[8192];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  text[n > 0 ? n : 0] = '\0';
  const char* at = std::strstr(text, "VmRSS:");
  if (!at) throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
  return std::strtod(at + 6, nullptr) / 1024.0;
}

// One measured figure: the program's runs beside the peer's, in pairs.
struct Figure {
  std::string name;
  std::vector<double> program, peer;  // seconds, pair by pair
  std::string note;                   // printed after the ratio
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::vector<double> ratios(const Figure& f) {
  std::vector<double> r;
  for (size_t i = 0; i < f.program.size() && i < f.peer.size(); ++i) r.push_back(f.program[i] / f.peer[i]);
  return r;
}

// `pairs` pairs in the order A B, B A, A B, ... so that drift on a busy
// machine falls on both sides alike. `between` runs untimed before each run
// (to remove what the previous one wrote).
inline Figure alternate(std::string name, int pairs, const std::function<double()>& program,
                        const std::function<double()>& peer, const std::function<void()>& between = {}) {
  Figure f{std::move(name), {}, {}, {}};
  auto run = [&](const std::function<double()>& side, std::vector<double>& into) {
    if (between) between();
    into.push_back(side());
  };
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      run(program, f.program);
      run(peer, f.peer);
    } else {
      run(peer, f.peer);
      run(program, f.program);
    }
    std::fprintf(stderr, "  %s: pair %d/%d\n", f.name.c_str(), i + 1, pairs);
  }
  return f;
}

inline std::string show_time(double s) {
  char out[32];
  if (s >= 1)
    std::snprintf(out, sizeof out, "%.3f s", s);
  else if (s >= 1e-3)
    std::snprintf(out, sizeof out, "%.3f ms", s * 1e3);
  else
    std::snprintf(out, sizeof out, "%.1f us", s * 1e6);
  return out;
}

// The closing lines: per figure the program's median, the peer's median,
// the median of the pairs' ratios and their spread (lowest to highest).
inline void print_figures(const std::string& legend, const std::string& program, const std::string& peer_label,
                          const std::vector<Figure>& figures) {
  std::printf("\n%s\n\n%-44s %12s %12s %7s  %s\n", legend.c_str(), "figure", program.c_str(), peer_label.c_str(),
              "ratio", "spread of the pairs");
  for (const auto& f : figures) {
    const auto r = ratios(f);
    const double lo = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
    const double hi = r.empty() ? 0 : *std::max_element(r.begin(), r.end());
    std::printf("%-44s %12s %12s %7.2f  %.2f-%.2f over %zu pairs%s%s\n", f.name.c_str(),
                show_time(median(f.program)).c_str(), show_time(median(f.peer)).c_str(), median(r), lo, hi, r.size(),
                f.note.empty() ? "" : "; ", f.note.c_str());
  }
  std::fflush(stdout);
}

// A benchmark's main: a failure is one line on standard error and exit 1,
// after which the scratch folder is removed as on any other exit.
inline int guarded_main(const char* name, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

// ARVELLE_BENCH_PAIRS scales every figure's number of pairs (default 1.0).
inline int pairs(int usual) {
  const char* scale = std::getenv("ARVELLE_BENCH_PAIRS");
  const double s = scale ? std::atof(scale) : 1.0;
  return std::max(1, static_cast<int>(usual * (s > 0 ? s : 1.0) + 0.5));
}

}  // namespace arvelle::bench
