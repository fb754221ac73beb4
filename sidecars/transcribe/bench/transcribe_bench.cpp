// Speed and memory of the transcription sidecar on long speech recordings.
// Goals: "base" at most 0.2 x real time, peak memory under 150 MB, and the
// peak the same whether the recording lasts one minute or ten.
//
// Counters: rtf = processing time / audio duration; peak_mb = the sidecar's
// peak resident memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawnp so each child runs with this process's environment, including any
// ARVELLE_SPHINX_MODEL_DIR the sidecar reads.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// status holds the raw wait status from wait4 and stays -1 if it never gets filled; callers decode
// it with WIFEXITED and WEXITSTATUS.
struct Outcome {
  int status = -1;
  double seconds = 0;
  long peak_kb = 0;
};

// Runs a program with its output thrown away; wall time and peak memory.
Outcome run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error of the child go to /dev/null, so the sidecar's JSON and the engine's
  // messages never mix with the benchmark report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The clock starts before the spawn, so the time to start the process is part of the measured
  // time.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  Outcome outcome;
  rusage usage{};
  // wait4 is retried while it fails; the rusage it fills covers only this reaped child, and its
  // ru_maxrss becomes peak_kb.
  while (wait4(pid, &outcome.status, 0, &usage) < 0) {
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.peak_kb = usage.ru_maxrss;
  return outcome;
}

// Throws unless the program exited normally with status 0; a child killed by a signal also counts
// as a failure.
void must(const std::vector<std::string>& args) {
  const Outcome o = run(args);
  if (!WIFEXITED(o.status) || WEXITSTATUS(o.status) != 0) throw std::runtime_error(args[0] + " failed");
}

const std::vector<std::string> kStory{
    "The old lighthouse stood on a rocky hill above the harbor.",
    "Every evening the keeper climbed the stairs to light the lamp.",
    "Ships far out at sea could see the beam from many miles away.",
    "One winter night a heavy storm came in from the north.",
    "The wind was so strong that the windows shook in their frames.",
    "A small fishing boat was trying to reach the harbor before dark.",
    "The keeper watched the boat through his telescope for an hour.",
    "He could see that the captain was having trouble with the waves.",
    "So he rang the bell and sent a signal to the rescue team.",
    "Four men rowed out in the lifeboat and brought the crew home safely.",
};

// Spoken sentences with pauses, repeated up to the asked length.
class Recordings {
 public:
  // Makes the shared pieces once: a 0.8 s silent gap and every sentence spoken by flite, all as 16
  // kHz mono 16-bit, with pieces_ alternating sentence and gap.
  Recordings() {
    char tmpl[] = "/tmp/arvelle-transcribe-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    const std::string gap = (dir_ / "gap.wav").string();
    must({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "0.8"});
    for (std::size_t i = 0; i < kStory.size(); ++i) {
      const std::string raw = (dir_ / ("raw" + std::to_string(i) + ".wav")).string();
      const std::string cut = (dir_ / ("cut" + std::to_string(i) + ".wav")).string();
      must({"flite", "-voice", "rms", "-t", kStory[i], "-o", raw});
      // The first silence trims the leading quiet, reverse makes the trailing quiet lead, the
      // second silence trims it, and the last reverse restores the order.
      must({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", cut, "silence", "1", "0.01", "0.5%", "reverse",
            "silence", "1", "0.01", "0.5%", "reverse"});
      pieces_.push_back(cut);
      pieces_.push_back(gap);
    }
  }
  ~Recordings() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }

  // Lengths are memoised in made_; round.wav joins all pieces once, and for 600 s the next call
  // strings 600/30+2 = 22 rounds together before trimming to 600 s.
  std::string of_seconds(int seconds) {
    if (auto it = made_.find(seconds); it != made_.end()) return it->second;
    const std::string round = (dir_ / "round.wav").string();
    if (!fs::exists(round)) {
      std::vector<std::string> args{"sox"};
      args.insert(args.end(), pieces_.begin(), pieces_.end());
      args.push_back(round);
      must(args);
    }
    const std::string out = (dir_ / ("speech-" + std::to_string(seconds) + ".wav")).string();
    // Repeat the round more than enough times, then cut to the length.
    std::vector<std::string> args{"sox"};
    for (int i = 0; i < seconds / 30 + 2; ++i) args.push_back(round);
    args.push_back(out);
    for (const char* part : {"trim", "0"}) args.emplace_back(part);
    args.push_back(std::to_string(seconds));
    must(args);
    made_[seconds] = out;
    return out;
  }

 private:
  fs::path dir_;
  std::vector<std::string> pieces_;
  std::map<int, std::string> made_;
};

Recordings& recordings() {
  // A function-local static, so the recordings are made on first use by a benchmark and the
  // temporary folder is removed at exit.
  static Recordings r;
  return r;
}

void transcribe(benchmark::State& state, const std::string& model, int seconds) {
  const std::string wav = recordings().of_seconds(seconds);
  Outcome last;
  for (auto _ : state) {
    last = run({TRANSCRIBE_BIN, "--audio-path", wav, "--model", model});
    if (!WIFEXITED(last.status) || WEXITSTATUS(last.status) != 0) state.SkipWithError("the sidecar failed");
    // With UseManualTime this wall time, not the loop's own timing, is what the benchmark reports.
    state.SetIterationTime(last.seconds);
  }
  // Only the last run feeds the counters, which with Iterations(1) is the single run; 120 s spent
  // on 600 s of audio gives rtf 0.2.
  state.counters["rtf"] = last.seconds / seconds;
  state.counters["peak_mb"] = static_cast<double>(last.peak_kb) / 1024.0;
}

void register_all() {
  for (const char* model : {"tiny", "base", "small", "medium", "large-v3"}) {
    // Each model runs once on ten minutes of speech; the lambda captures a pointer to a string
    // literal, which lives for the whole program.
    benchmark::RegisterBenchmark((std::string("Transcribe10min/") + model).c_str(),
                                 [model](benchmark::State& s) { transcribe(s, model, 600); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  // Memory must not grow with the recording.
  for (int seconds : {60, 300}) {
    // These shorter base runs sit beside Transcribe10min/base, so peak_mb can be compared at 60,
    // 300 and 600 seconds.
    benchmark::RegisterBenchmark(("TranscribeBase/" + std::to_string(seconds) + "s").c_str(),
                                 [seconds](benchmark::State& s) { transcribe(s, "base", seconds); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration comes before Initialize so that a benchmark filter given on the command line can
  // match these names.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
