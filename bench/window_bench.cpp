// The window's bridge and start: 1,000 sequential round trips from the page
// (a mode S and a mode B command), median and p99 per call; and the time
// from creating the shell to the page's load-finished. Needs a display:
// DISPLAY, or Xvfb started here on a free one.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/command_tables.hpp"
#include "core/menu.hpp"
#include "core/registries.hpp"
#include "shell/gtk_window_shell.hpp"

namespace {

using namespace arvelle;

bool ensure_display() {
  if (std::getenv("DISPLAY")) return true;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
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

StartupConfig* make_config() {
  CommandTable rows = all_commands();
  auto echo = [](App&, const Args& args) -> Result<OJson> { return OJson{{"n", args.number("n")}}; };
  rows.push_back({"bench_sync", Mode::Sync, {{"n", ArgKind::Number}}, nullptr, echo});
  rows.push_back({"bench_blocking", Mode::Blocking, {{"n", ArgKind::Number}}, join::reject(), echo});
  auto* config = new StartupConfig;
  config->dispatcher = new Dispatcher(std::move(rows));
  config->register_state = [](App& app) {
    app.manage(std::make_shared<ProcessRegistry>());
    app.manage(std::make_shared<SidecarRegistry>());
  };
  config->setup_hook = run_setup_hook;
  config->menu_handler = handle_menu_event;
  return config;
}

bool gtk_ready() {
  static const bool ready = ensure_display() && gtk_init_check(nullptr, nullptr);
  return ready;
}

void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

GtkWindowShell* started_shell() {
  auto* shell = new GtkWindowShell(*make_config());
  if (!shell->start()) return nullptr;
  return shell;
}

bool wait_loaded(GtkWindowShell* shell) {
  bool finished = false;
  const gulong id = g_signal_connect(shell->web_view(), "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                     }),
                                     &finished);
  pump_until([&] { return finished || !webkit_web_view_is_loading(shell->web_view()); });
  g_signal_handler_disconnect(shell->web_view(), id);
  return true;
}

struct Timings {
  double median, p99, mean;
};

// Runs the round trips in the page; milliseconds per call.
Timings round_trips(WebKitWebView* view, const std::string& command) {
  const std::string body = R"(
    const times = [];
    const start = performance.now();
    for (let i = 0; i < 1000; i++) {
      const t0 = performance.now();
      await arvelle.invoke(command, { n: i });
      times.push(performance.now() - t0);
    }
    const mean = (performance.now() - start) / 1000;
    times.sort((a, b) => a - b);
    // Single timings are rounded by the page's clock; the mean is not.
    return [times[499], times[989], mean];)";
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "command", "s", command.c_str());
  struct State {
    bool done = false;
    double median = 0, p99 = 0, mean = 0;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          JSCValue* a = jsc_value_object_get_property_at_index(value, 0);
          JSCValue* b = jsc_value_object_get_property_at_index(value, 1);
          s->median = jsc_value_to_double(a);
          s->p99 = jsc_value_to_double(b);
          JSCValue* c = jsc_value_object_get_property_at_index(value, 2);
          s->mean = jsc_value_to_double(c);
          g_object_unref(c);
          g_object_unref(a);
          g_object_unref(b);
          g_object_unref(value);
        }
        s->done = true;
      },
      &state);
  pump_until([&] { return state.done; });
  return {state.median, state.p99, state.mean};
}

void BM_BridgeRoundTrip(benchmark::State& state, const std::string& command) {
  if (!gtk_ready()) return state.SkipWithError("no display and no Xvfb");
  static GtkWindowShell* shell = started_shell();
  if (!shell) return state.SkipWithError("the shell did not start");
  wait_loaded(shell);
  Timings t{};
  for (auto _ : state) t = round_trips(shell->web_view(), command);
  state.counters["median_ms"] = t.median;
  state.counters["p99_ms"] = t.p99;
  state.counters["mean_ms"] = t.mean;
}
BENCHMARK_CAPTURE(BM_BridgeRoundTrip, sync, std::string("bench_sync"))->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BridgeRoundTrip, blocking, std::string("bench_blocking"))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_StartToPageLoaded(benchmark::State& state) {
  if (!gtk_ready()) return state.SkipWithError("no display and no Xvfb");
  for (auto _ : state) {
    GtkWindowShell* shell = started_shell();
    if (!shell) return state.SkipWithError("the shell did not start");
    wait_loaded(shell);
    state.PauseTiming();
    gtk_widget_hide(GTK_WIDGET(shell->gtk_window()));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToPageLoaded)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
