// The window against the WebKit floor (bench/floor: GTK and WebKitGTK
// alone), side by side and alternated:
// - start: from exec to the page's first message reaching the backend, for
//   the floor program and for `arvelle`, each run's window gone with its
//   process;
// - round trips: sequential messages from the page, timed in the backend:
//   the interval between two arrivals is one whole round trip (answer, page,
//   next message). The floor's bare script message against arvelle's bridge
//   with a main-thread and a blocking-pool command, and the floor's message
//   answered after the same two thread hand-offs as the pool command (to a
//   worker thread and back to the main loop), nothing of ours in it;
// - a file read whole: the page's arvelle.fs.readFile of a 1 GiB file
//   (ARVELLE_BENCH_READ_MB) beside two floors in the floor's page: its web
//   extension reading the path straight into an array the page made (the
//   fastest the toolkit offers), and the same custom-scheme route that the
//   page took before (Range parts of 16 MiB read with pread, copied from the
//   stream's chunks into one array). Each read is timed in the page from
//   before its array is made and checked byte for byte (a hash); besides,
//   this process's peak resident growth (the backend's side) and the
//   reading web process's resident growth once the file is in (the array
//   still held) and at its peak, sampled from /proc while the read runs.
//   ARVELLE_BENCH_PAIRS sets the number of rounds (3). Last, once each, the
//   longest pause of the page's timers during a read.
// Prints the medians, then the median ratios last. Everything runs in a
// temporary home in the benchmarks' scratch folder, removed at the end or
// when the run is stopped. Needs a display: DISPLAY, or Xvfb
// started here on a free one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/command_tables.hpp"
#include "core/menu.hpp"
#include "core/registries.hpp"
#include "shell/gtk_window_shell.hpp"
#include "shell/page_reader_protocol.hpp"
#include "window_floor.hpp"

extern char** environ;

namespace {

using namespace arvelle;
using Clock = std::chrono::steady_clock;

constexpr int kStartRuns = 15;
constexpr int kSamples = 25;
constexpr int kTripsPerSample = 200;
constexpr const char* kFirstMessage = "page's first message";

bool ensure_display() {
  if (std::getenv("DISPLAY")) return true;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) return false;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Runs `program` in a process group of its own, standard output and error
// into one pipe (the floor writes the mark on standard error, arvelle's
// debug log on standard output), until it writes the mark; then ends the
// group. Seconds from the spawn to the mark; nothing when it never came.
std::optional<double> seconds_to_first_message(const char* program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attrs, 0);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = ::posix_spawn(&pid, program, &actions, &attrs, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  ::close(fds[1]);
  std::optional<double> seconds;
  if (spawned == 0) {
    // A stopped benchmark passes the signal on to the run in progress.
    arvelle::bench::detail::track(pid);
    std::string output;
    const auto deadline = start + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
      if (output.find(kFirstMessage) != std::string::npos) {
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
    }
    ::kill(-pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    arvelle::bench::detail::untrack(pid);
  }
  ::close(fds[0]);
  return seconds;
}

// When each bench command's body ran: from the main thread (the sync
// command) or from a pool thread (the blocking one).
struct Arrivals {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  void add() {
    std::lock_guard lock(mutex);
    times.push_back(Clock::now());
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mutex);
    return std::exchange(times, {});
  }
};
Arrivals bench_arrivals;

StartupConfig* make_config() {
  CommandTable rows = all_commands();
  auto echo = [](App&, const Args& args) -> Result<OJson> {
    bench_arrivals.add();
    return OJson{{"n", args.number("n")}};
  };
  rows.push_back({"bench_sync", Mode::Sync, {{"n", ArgKind::Number}}, nullptr, echo});
  rows.push_back({"bench_blocking", Mode::Blocking, {{"n", ArgKind::Number}}, join::reject(), echo});
  auto* config = new StartupConfig;  // the shell keeps it for its whole life
  config->dispatcher = new Dispatcher(std::move(rows));
  config->register_state = [](App& app) {
    app.manage(std::make_shared<ProcessRegistry>());
    app.manage(std::make_shared<SidecarRegistry>());
  };
  config->setup_hook = run_setup_hook;
  config->menu_handler = handle_menu_event;
  return config;
}

void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Runs an async function body in the page with `args` bound; its value as
// text, nothing when it threw (and then says why when `loud`).
std::optional<std::string> call_in_page(WebKitWebView* view, const std::string& body, GVariant* args,
                                        bool loud = true) {
  struct State {
    bool done = false, loud = true;
    std::optional<std::string> text;
  } state;
  state.loud = loud;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          s->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        if (error && s->loud) std::fprintf(stderr, "window_bench: the page failed: %s\n", error->message);
        if (error) g_error_free(error);
        s->done = true;
      },
      &state);
  pump_until([&] { return state.done; });
  return state.text;
}

// Runs an async function body in the page with `n` and `command` bound;
// true when it returned without throwing, else says why when `loud`.
bool run_in_page(WebKitWebView* view, const char* body, const std::string& command, int n, bool loud = true) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "command", "s", command.c_str());
  g_variant_dict_insert(&args, "n", "i", n);
  return call_in_page(view, body, g_variant_dict_end(&args), loud).has_value();
}

// The median interval between consecutive arrivals, in microseconds.
double median_interval_us(const std::vector<Clock::time_point>& times) {
  std::vector<double> intervals;
  for (size_t i = 1; i < times.size(); ++i)
    intervals.push_back(std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
  return median(intervals);
}

constexpr const char* kFloorTrips = R"(
  const handler = window.webkit.messageHandlers[command];
  for (let i = 0; i < n; i++) await handler.postMessage(i);)";
constexpr const char* kBridgeTrips = R"(
  for (let i = 0; i < n; i++) await arvelle.invoke(command, { n: i });)";

// `handler`: "floor" answers at once, "floor_thread" after the two thread
// hand-offs.
std::optional<double> floor_sample(floor_page::FloorWindow& floor, const std::string& handler) {
  floor.arrivals().clear();
  if (!run_in_page(floor.view(), kFloorTrips, handler, kTripsPerSample)) return std::nullopt;
  return median_interval_us(floor.arrivals());
}

std::optional<double> bridge_sample(GtkWindowShell& shell, const std::string& command) {
  bench_arrivals.take();
  if (!run_in_page(shell.web_view(), kBridgeTrips, command, kTripsPerSample)) return std::nullopt;
  return median_interval_us(bench_arrivals.take());
}

// ---- a file read whole ----

// The page's hash of what it read: FNV-1a over the little-endian 32-bit
// words, then over the last bytes; the same as word_hash below.
constexpr const char* kPageHash = R"(
  const hash = (bytes) => {
    let h = 2166136261;
    const words = new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.length >>> 2);
    for (let i = 0; i < words.length; i++) h = Math.imul(h ^ words[i], 16777619) >>> 0;
    for (let i = words.length * 4; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 16777619) >>> 0;
    return h;
  };)";
// The reads, each the body of an async function (with `path` and `size`
// bound) that gives the array holding the whole file.
constexpr const char* kArvelleRead = "return await arvelle.fs.readFile(path);";
// The extension floor: the floor's web extension reads the path straight
// into the array, in one call (floor/floor_reader.cpp).
constexpr const char* kExtensionFloorRead = R"(
  const bytes = new Uint8Array(size);
  if (!floorReadInto(bytes, path)) throw new Error("the floor's extension did not read the file");
  return bytes;)";
// The same-scheme floor: the parts of 16 MiB that the page's scheme served
// before, each a Range request of the floor's scheme, copied from the
// stream's chunks into one array.
constexpr const char* kSchemeFloorRead = R"(
  const bytes = new Uint8Array(size);
  const part = 16 * 1024 * 1024;
  for (let at = 0; at < size;) {
    const end = Math.min(size, at + part);
    const response = await fetch("floor://localhost/file", { headers: { Range: `bytes=${at}-${end - 1}` } });
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      bytes.set(value, at);
      at += value.length;
    }
    if (at !== end) throw new Error("a part of the file was short");
  }
  return bytes;)";
// A read timed in the page from before its array is made to the array
// holding the whole file; the array stays held (benchHeld) until the
// resident sizes have been taken.
constexpr const char* kTimedRead = R"(
  const t = performance.now();
  const bytes = await read();
  const ms = performance.now() - t;
  window.benchHeld = bytes;
  return JSON.stringify({ ms, length: bytes.length, hash: hash(bytes) });)";
// The longest time the page's timers wait while a read runs; the tick
// after the read counts the wait through its last part.
constexpr const char* kLongestPause = R"(
  let longest = 0, last = performance.now(), ticking = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (ticking) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  window.benchHeld = await read();
  await new Promise((resolve) => setTimeout(resolve, 0));
  ticking = false;
  return String(longest);)";

// The page's script for `read` (one of the reads above) wrapped in `how`.
std::string page_script(const char* read, const char* how) {
  return std::string(kPageHash) + "const read = async () => {" + read + "};" + how;
}

struct HashState {
  uint32_t h = 2166136261u;
  void words(const uint32_t* w, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ w[i]) * 16777619u;
  }
};

// A file of `bytes` pseudo-random bytes (a multiple of 4) and its hash.
std::optional<uint32_t> make_file(const std::filesystem::path& path, size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  std::vector<uint32_t> block(4 << 20);
  uint64_t state = 0x9e3779b97f4a7c15u;
  HashState hash;
  for (size_t done = 0; done < bytes;) {
    const size_t n = std::min(block.size(), (bytes - done) / 4);
    for (size_t i = 0; i < n; ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      block[i] = static_cast<uint32_t>(state);
    }
    hash.words(block.data(), n);
    if (::write(fd, block.data(), n * 4) != static_cast<ssize_t>(n * 4)) {
      ::close(fd);
      return std::nullopt;
    }
    done += n * 4;
  }
  ::close(fd);
  return hash.h;
}

// Resident kilobytes of a process now (0 when it is gone).
long resident_kb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// This process's web processes (WebKit starts them as its children).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    const pid_t parent = std::atoi(text.c_str() + close + 4);
    if (parent == ::getpid() && text.compare(open + 1, 15, "WebKitWebProces") == 0) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// The web process of this process that has loaded the extension `library`
// (each page's web process loads its own); 0 when there is none.
pid_t web_process_with(const char* library) {
  for (pid_t pid : web_processes()) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(library) != std::string::npos) return pid;
  }
  return 0;
}

// The largest resident size of each process while it runs, sampled every
// 2 ms: the kernel's own high-water mark misses memory that is handed back
// with madvise, as JavaScriptCore's allocator hands it back, and so reads
// as no growth at all once the page has let its array go.
class ResidentPeaks {
 public:
  explicit ResidentPeaks(std::vector<pid_t> pids) : pids_(std::move(pids)), peaks_(pids_.size(), 0) {
    sample();
    sampler_ = std::thread([this] {
      while (!stopping_.load()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ResidentPeaks() { stop(); }
  // Stops sampling; the peak of each process, in its order.
  const std::vector<long>& stop() {
    if (sampler_.joinable()) {
      stopping_ = true;
      sampler_.join();
      sample();
    }
    return peaks_;
  }

 private:
  void sample() {
    for (size_t i = 0; i < pids_.size(); ++i) peaks_[i] = std::max(peaks_[i], resident_kb(pids_[i]));
  }
  std::vector<pid_t> pids_;
  std::vector<long> peaks_;
  std::atomic<bool> stopping_{false};
  std::thread sampler_;
};

struct ReadRun {
  double seconds = 0;
  double backend_mb = 0;   // this process's peak, over its size before the read
  double web_mb = 0;       // the reading web process: resident once read, over its size before
  double web_peak_mb = 0;  // and its peak while it read
};

// Lets the page's array go and waits (30 s at most) until the web process
// that read has handed that much memory back, so that the next read starts
// from memory that is not there to be reused. The engine frees an array
// whose memory native code or `.buffer` has reached only in a full
// collection: buffers made and dropped at once (never touched, so never
// resident) bring one on.
void let_go(WebKitWebView* view, pid_t reader, long handed_back_kb) {
  const long target = resident_kb(reader) - handed_back_kb;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  call_in_page(view, "window.benchHeld = null; for (let i = 0; i < 32; i++) new ArrayBuffer(64 << 20); return '';",
               nullptr);
  while (resident_kb(reader) > target && Clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(20000);
  }
}

GVariant* read_args(const std::string& path, size_t size) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "path", "s", path.c_str());
  g_variant_dict_insert(&args, "size", "d", static_cast<double>(size));
  return g_variant_dict_end(&args);
}

// Runs `body` (with `path` and `size` bound) in the page whose web process
// is `web` and measures it; nothing when the page failed or the bytes were
// not exactly the file's.
std::optional<ReadRun> measured_read(WebKitWebView* view, pid_t web, const char* body, const std::string& path,
                                     size_t size, uint32_t hash) {
  const long web_before = resident_kb(web), self_before = resident_kb(::getpid());
  ResidentPeaks peaks({web, ::getpid()});
  const std::string text = call_in_page(view, page_script(body, kTimedRead), read_args(path, size)).value_or("");
  const long web_after = resident_kb(web);
  const std::vector<long>& peak = peaks.stop();
  ReadRun run;
  run.web_mb = (web_after - web_before) / 1024.0;
  run.web_peak_mb = (peak[0] - web_before) / 1024.0;
  run.backend_mb = (peak[1] - self_before) / 1024.0;
  let_go(view, web, static_cast<long>(size / 1024 * 9 / 10));
  const auto got = nlohmann::json::parse(text, nullptr, false);
  if (!got.is_object() || got.value("length", size_t{0}) != size || got.value("hash", uint32_t{0}) != hash) {
    std::fprintf(stderr, "window_bench: the page did not get the file's bytes: %s\n", text.c_str());
    return std::nullopt;
  }
  run.seconds = got.value("ms", 0.0) / 1000;
  return run;
}

// The longest pause of the page while `body` reads the file once.
std::optional<double> longest_pause(WebKitWebView* view, pid_t web, const char* body, const std::string& path,
                                    size_t size) {
  const auto text = call_in_page(view, page_script(body, kLongestPause), read_args(path, size));
  let_go(view, web, static_cast<long>(size / 1024 * 9 / 10));
  if (!text) return std::nullopt;
  return std::atof(text->c_str());
}

int fail(const char* why) {
  std::fprintf(stderr, "window_bench: %s\n", why);
  return 1;
}

}  // namespace

int main() {
  if (!ensure_display()) return fail("no display and no Xvfb");
  // Opened first and held: an X server without -noreset resets whenever its
  // last client leaves, which the runs below would make it do.
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not open the display");
  // In the benchmarks' scratch folder, which goes also when the run is
  // stopped or killed: the file read below is large.
  const std::filesystem::path home = arvelle::bench::Scratch::dir() / "home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& [name, dir] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                  {"XDG_CACHE_HOME", "cache"}})
    ::setenv(name, (home / dir).c_str(), 1);
  ::setenv("G_MESSAGES_DEBUG", "arvelle", 1);
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  };

  // Start, alternated; one run of each first warms the caches of the home.
  std::vector<double> floor_start, arvelle_start, start_ratios;
  for (int run = -1; run < kStartRuns; ++run) {
    const auto floor = seconds_to_first_message(WINDOW_FLOOR_BIN);
    const auto app = seconds_to_first_message(ARVELLE_BIN);
    if (!floor || !app) {
      cleanup();
      return fail("a page never sent its first message");
    }
    if (run < 0) continue;
    floor_start.push_back(*floor);
    arvelle_start.push_back(*app);
    start_ratios.push_back(*app / *floor);
  }
  ::unsetenv("G_MESSAGES_DEBUG");
  std::printf("start to the page's first message, median of %d alternated runs:\n", kStartRuns);
  std::printf("  floor    %7.3f s\n  arvelle  %7.3f s\n", median(floor_start), median(arvelle_start));

  // Round trips, in this process: both windows up and idle, then samples
  // alternated, one of each first to warm up.
  auto* floor = new floor_page::FloorWindow({}, WINDOW_FLOOR_EXTENSION_DIR);
  auto* shell = new GtkWindowShell(*make_config());
  if (!shell->start()) {
    cleanup();
    return fail("the shell did not start");
  }
  pump_until([&] { return floor->heard_from_page(); });
  // The page's own start-up commands are done once it has set this.
  while (!run_in_page(shell->web_view(), "if (document.body?.dataset.ready !== 'true') throw new Error('not yet');",
                      "", 0, false))
    g_usleep(10000);
  // One sample of each kind per round; the order turns by one each round,
  // so that no kind always runs first or right after another.
  enum Kind { kFloor, kFloorThread, kSync, kBlocking, kKinds };
  auto sample_of = [&](int kind) -> std::optional<double> {
    switch (kind) {
      case kFloor: return floor_sample(*floor, "floor");
      case kFloorThread: return floor_sample(*floor, "floor_thread");
      case kSync: return bridge_sample(*shell, "bench_sync");
      default: return bridge_sample(*shell, "bench_blocking");
    }
  };
  std::vector<double> trips[kKinds], sync_ratios, blocking_ratios, blocking_thread_ratios, thread_ratios;
  for (int round = -1; round < kSamples; ++round) {
    double got[kKinds];
    for (int i = 0; i < kKinds; ++i) {
      const int kind = (i + std::max(round, 0)) % kKinds;
      const auto us = sample_of(kind);
      if (!us) {
        cleanup();
        return fail("the round trips did not complete");
      }
      got[kind] = *us;
    }
    if (round < 0) continue;
    for (int kind = 0; kind < kKinds; ++kind) trips[kind].push_back(got[kind]);
    sync_ratios.push_back(got[kSync] / got[kFloor]);
    blocking_ratios.push_back(got[kBlocking] / got[kFloor]);
    thread_ratios.push_back(got[kFloorThread] / got[kFloor]);
    blocking_thread_ratios.push_back(got[kBlocking] / got[kFloorThread]);
  }
  std::printf("round trip timed in the backend, median of %d alternated samples of %d:\n", kSamples,
              kTripsPerSample);
  std::printf("  floor script message                 %7.1f us\n", median(trips[kFloor]));
  std::printf("  floor, answered after two hand-offs  %7.1f us\n", median(trips[kFloorThread]));
  std::printf("  arvelle main thread                  %7.1f us\n", median(trips[kSync]));
  std::printf("  arvelle blocking pool                %7.1f us\n", median(trips[kBlocking]));
  std::printf("median ratio start, arvelle / floor:                          %.3f\n", median(start_ratios));
  std::printf("median ratio round trip, floor two hand-offs / floor:         %.3f\n", median(thread_ratios));
  std::printf("median ratio round trip, blocking pool / floor two hand-offs: %.3f\n",
              median(blocking_thread_ratios));
  std::printf("median ratio round trip, main thread / floor:                 %.3f\n", median(sync_ratios));
  std::printf("median ratio round trip, blocking pool / floor:               %.3f\n", median(blocking_ratios));
  std::fflush(stdout);

  // A file read whole by the three, in an order that turns by one each
  // round; a first round warms the page cache and is not counted.
  const long read_mb = std::getenv("ARVELLE_BENCH_READ_MB") ? std::atol(std::getenv("ARVELLE_BENCH_READ_MB")) : 1024;
  const int read_pairs = std::getenv("ARVELLE_BENCH_PAIRS") ? std::max(1, std::atoi(std::getenv("ARVELLE_BENCH_PAIRS"))) : 3;
  const size_t read_size = static_cast<size_t>(read_mb) << 20;
  const std::filesystem::path big = home / "video.bin";
  const auto hash = make_file(big, read_size);
  if (!hash) {
    cleanup();
    return fail("the file to read could not be written");
  }
  floor->serve_file(big.string());
  const pid_t floor_web = web_process_with("libwindow_floor_reader.so");
  const pid_t arvelle_web = web_process_with(kWebExtensionFile);
  if (!floor_web || !arvelle_web) {
    cleanup();
    return fail("a page's web process has not loaded its extension");
  }
  enum Reader { kExtensionFloor, kSchemeFloor, kArvelle, kReaders };
  const char* const names[kReaders] = {"extension floor", "scheme floor", "arvelle"};
  auto read_by = [&](int reader) {
    switch (reader) {
      case kExtensionFloor:
        return measured_read(floor->view(), floor_web, kExtensionFloorRead, big.string(), read_size, *hash);
      case kSchemeFloor:
        return measured_read(floor->view(), floor_web, kSchemeFloorRead, big.string(), read_size, *hash);
      default: return measured_read(shell->web_view(), arvelle_web, kArvelleRead, big.string(), read_size, *hash);
    }
  };
  std::vector<ReadRun> reads[kReaders];
  std::vector<double> extension_ratios, scheme_ratios;
  for (int round = -1; round < read_pairs; ++round) {
    std::optional<ReadRun> got[kReaders];
    for (int i = 0; i < kReaders; ++i) {
      const int reader = (i + std::max(round, 0)) % kReaders;
      got[reader] = read_by(reader);
      if (!got[reader]) {
        cleanup();
        return fail("a read of the file did not complete");
      }
    }
    if (round < 0) continue;
    for (int reader = 0; reader < kReaders; ++reader) reads[reader].push_back(*got[reader]);
    extension_ratios.push_back(got[kArvelle]->seconds / got[kExtensionFloor]->seconds);
    scheme_ratios.push_back(got[kArvelle]->seconds / got[kSchemeFloor]->seconds);
  }
  // Once each besides: how long the page's timers wait at most meanwhile.
  const auto arvelle_pause = longest_pause(shell->web_view(), arvelle_web, kArvelleRead, big.string(), read_size);
  const auto floor_pause = longest_pause(floor->view(), floor_web, kExtensionFloorRead, big.string(), read_size);
  if (!arvelle_pause || !floor_pause) {
    cleanup();
    return fail("a read of the file did not complete");
  }
  std::printf("a %ld MiB file read whole by the page, median of %d rounds in turning order:\n", read_mb, read_pairs);
  for (int reader = 0; reader < kReaders; ++reader) {
    std::vector<double> s, b, w, p;
    for (const auto& r : reads[reader])
      s.push_back(r.seconds), b.push_back(r.backend_mb), w.push_back(r.web_mb), p.push_back(r.web_peak_mb);
    std::printf("  %-16s %7.2f s   backend peak +%5.0f MB   web process +%6.0f MB once read (%.2f times the file), "
                "peak +%6.0f MB\n",
                names[reader], median(s), median(b), median(w), median(w) / static_cast<double>(read_mb), median(p));
  }
  std::printf("longest pause of the page during one read: arvelle %.0f ms, extension floor %.0f ms\n", *arvelle_pause,
              *floor_pause);
  std::printf("median ratio file read, arvelle / scheme floor:               %.3f\n", median(scheme_ratios));
  std::printf("median ratio file read, arvelle / extension floor:            %.3f\n", median(extension_ratios));
  std::fflush(stdout);

  delete floor;
  cleanup();
  // The shell's window ends the process when it is destroyed.
  gtk_widget_destroy(GTK_WIDGET(shell->gtk_window()));
  return 0;
}
