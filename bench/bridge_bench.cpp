// Round trips through the headless bridge: a main-thread command, a
// blocking-pool command, and bursts of 64 concurrent blocking calls.
// Reports the median and p99 of the calls' round-trip times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Bridge {
 public:
  Bridge() {
    char tmpl[] = "/tmp/arvelle-bench-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>(ARVELLE_BIN), const_cast<char*>("--headless"), nullptr};
    if (posix_spawn(&pid_, ARVELLE_BIN, &fa, nullptr, argv, environ) != 0) abort();
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
  }
  ~Bridge() {
    close(to_);
    int status;
    waitpid(pid_, &status, 0);
    fclose(from_);
    std::filesystem::remove_all(home_);
  }
  void send(const std::string& cmd, long id) {
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\"}\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) abort();
  }
  // Reads one answer line; gives its id.
  long read_reply() {
    char* line = nullptr;
    size_t cap = 0;
    if (getline(&line, &cap, from_) < 0) abort();
    const char* id = strstr(line, "\"id\":");
    const long value = id ? strtol(id + 5, nullptr, 10) : -1;
    free(line);
    return value;
  }

 private:
  std::string home_;
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["calls"] = static_cast<double>(us.size());
}

void round_trips(benchmark::State& state, const char* cmd) {
  Bridge bridge;
  std::vector<double> us;
  us.reserve(10000);
  long id = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      const auto t0 = Clock::now();
      bridge.send(cmd, ++id);
      bridge.read_reply();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  report(state, us);
}

void BM_SyncRoundTrip(benchmark::State& state) { round_trips(state, "get_app_data_dir"); }
void BM_BlockingRoundTrip(benchmark::State& state) { round_trips(state, "get_app_settings"); }

// 64 blocking calls sent at once; each call's time runs from its own line
// being sent to its answer being read.
void BM_Concurrent64Blocking(benchmark::State& state) {
  Bridge bridge;
  std::vector<double> us;
  long id = 0;
  for (auto _ : state) {
    for (int burst = 0; burst < 200; ++burst) {
      const long first = id + 1;
      std::vector<Clock::time_point> sent(64);
      for (int i = 0; i < 64; ++i) {
        sent[i] = Clock::now();
        bridge.send("get_app_settings", ++id);
      }
      for (int i = 0; i < 64; ++i) {
        const long answered = bridge.read_reply();
        if (answered < first || answered > id) abort();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[answered - first]).count());
      }
    }
  }
  report(state, us);
}

}  // namespace

BENCHMARK(BM_SyncRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Concurrent64Blocking)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
