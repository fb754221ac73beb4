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
//   worker thread and back to the main loop), nothing of ours in it.
// Prints the medians, then the median ratios last. Everything runs in a
// temporary home, removed at the end. Needs a display: DISPLAY, or Xvfb
// started here on a free one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command_tables.hpp"
#include "core/menu.hpp"
#include "core/registries.hpp"
#include "shell/gtk_window_shell.hpp"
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

// Runs an async function body in the page with `n` and `command` bound;
// true when it returned without throwing, else says why when `loud`.
bool run_in_page(WebKitWebView* view, const char* body, const std::string& command, int n, bool loud = true) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "command", "s", command.c_str());
  g_variant_dict_insert(&args, "n", "i", n);
  struct State {
    bool done = false, ok = false, loud = true;
  } state;
  state.loud = loud;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error && s->loud) std::fprintf(stderr, "window_bench: the page failed: %s\n", error->message);
        if (error) g_error_free(error);
        s->ok = value != nullptr;
        s->done = true;
      },
      &state);
  pump_until([&] { return state.done; });
  return state.ok;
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
  char home_template[] = "/tmp/arvelle-window-bench-XXXXXX";
  if (!::mkdtemp(home_template)) return fail("no temporary folder");
  const std::filesystem::path home = home_template;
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
  auto* floor = new floor_page::FloorWindow;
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

  delete floor;
  cleanup();
  // The shell's window ends the process when it is destroyed.
  gtk_widget_destroy(GTK_WIDGET(shell->gtk_window()));
  return 0;
}
