/*
 * Runs child programs and builds the speech clip that the sidecar tests listen to. `run_program`
 * starts a child, reads its two output streams, can kill it once a time limit passes, and then
 * reaps it; `run_sidecar` and `run_tool` are built on top of it. `make_speech_clip` drives flite,
 * sox and ffmpeg through `run_tool`, counting samples so that it knows where each sentence's
 * speech lies. `words_of`, `heard_words` and `aligned_share` then compare the words that were
 * spoken with the words the sidecar heard.
 */
#include "sidecar_support.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shell/child_process.hpp"

namespace arvelle::test {
namespace {

const std::vector<std::string> kSentences{
    "The weather today is warm and sunny.",
    "We will walk to the park after lunch.",
    "My sister likes to read books about history.",
};
constexpr std::uint64_t kRate = 16000;
// At 16 kHz, 16000 samples make one second of silence.
constexpr std::uint64_t kGapSamples = kRate;  // one second

std::uint64_t samples_of(const std::filesystem::path& wav) {
  // `soxi -s` prints the sample count; `stoull` reads the leading digits and ignores the trailing
  // newline, and it throws if the output does not start with a number.
  return std::stoull(run_tool({"soxi", "-s", wav.string()}));
}

}  // namespace

std::string ProgramRun::describe() const {
  std::ostringstream text;
  text << (exited ? "exit " + std::to_string(code) : std::string("no exit code")) << "\n--- stdout ---\n"
       << out << "\n--- stderr ---\n"
       << err;
  return text.str();
}

ProgramRun run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.cwd = options.cwd;
  spawn.extra_env = options.env;
  auto child = ChildProcess::spawn(spawn);
  if (!child) throw std::runtime_error("cannot start " + argv.front() + ": " + child.error());
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  std::thread watchdog;
  if (options.time_limit) {
    // The pid is copied when the thread starts. If `finished` is still false when the limit
    // passes, the child gets SIGKILL, which ends its streams and lets `collect_output` below
    // return.
    watchdog = std::thread([&, pid = child->pid()] {
      std::unique_lock lock(mutex);
      // Not reaped before `finished` is set, so the id is still this child's.
      if (!changed.wait_for(lock, *options.time_limit, [&] { return finished; })) ::kill(pid, SIGKILL);
    });
  }
  CollectedOutput output = collect_output(child->release_stdout(), child->release_stderr());
  {
    std::lock_guard lock(mutex);
    // Setting `finished` under the mutex means the watchdog's predicate cannot miss it, and the
    // notify wakes the watchdog early instead of letting it sleep out the full limit.
    finished = true;
  }
  changed.notify_all();
  // Joining before `wait` ensures any kill happens while the child is not yet reaped, so the
  // signal cannot reach another process that has been given the same id.
  if (watchdog.joinable()) watchdog.join();
  auto status = child->wait();
  if (!status) throw std::runtime_error("cannot wait for " + argv.front() + ": " + status.error());
  ProgramRun run;
  run.exited = status->exited;
  run.code = status->code;
  run.out = std::move(output.stdout_text);
  run.err = std::move(output.stderr_text);
  return run;
}

ProgramRun run_sidecar(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{TRANSCRIBE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

std::string run_tool(const std::vector<std::string>& argv) {
  ProgramRun run = run_program(argv);
  // Any failure throws with the full description of the run, so a missing or broken tool stops the
  // test with its own output.
  if (!run.exited || run.code != 0) throw std::runtime_error(argv.front() + " failed: " + run.describe());
  return run.out;
}

SpeechClip make_speech_clip(const std::filesystem::path& dir) {
  SpeechClip clip;
  const auto gap = dir / "gap.wav";
  run_tool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap.string(), "trim", "0", "1.0"});
  std::vector<std::string> join{"sox", gap.string()};
  // `at` counts samples from the start of the joined file and begins after the leading second of
  // silence.
  std::uint64_t at = kGapSamples;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    const auto raw = dir / ("said" + std::to_string(i) + ".wav");
    const auto trimmed = dir / ("sentence" + std::to_string(i) + ".wav");
    run_tool({"flite", "-voice", "rms", "-t", kSentences[i], "-o", raw.string()});
    // flite pads its speech with quiet; cut it so the speech bounds are known.
    run_tool({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", trimmed.string(), "silence", "1", "0.01",
              "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse"});
    const std::uint64_t n = samples_of(trimmed);
    // For example, if sentence 0 trims to n = 32000 samples, its span is (16000·1000/16000,
    // 48000·1000/16000) = (1000, 3000) ms, and `at` becomes 64000, so sentence 1 starts at 4000
    // ms. The integer division rounds down to whole milliseconds.
    clip.spans_ms.emplace_back(at * 1000 / kRate, (at + n) * 1000 / kRate);
    at += n + kGapSamples;
    join.push_back(trimmed.string());
    join.push_back(gap.string());
    for (auto& word : words_of(kSentences[i])) clip.words.push_back(std::move(word));
  }
  const auto joined = dir / "joined.wav";
  join.push_back(joined.string());
  // sox joins its inputs in the order given (gap, then each sentence followed by a gap) into the
  // last path.
  run_tool(join);
  clip.wav = dir / "speech.wav";
  run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", joined.string(), "-vn", "-ar", "16000", "-ac", "1",
            "-c:a", "pcm_s16le", clip.wav.string()});
  // `at` already includes the trailing gap, so the duration covers the whole file.
  clip.duration_ms = at * 1000 / kRate;
  return clip;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The appended space ends the last word, so it is added like the others. Letters, digits and
  // apostrophes are kept in lower case; for example, "lunch." gives "lunch".
  for (const char c : text + " ") {
    // Converting to unsigned char first keeps `isalnum` and `tolower` away from negative values,
    // for which they are undefined.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

double aligned_share(const std::vector<std::string>& spoken, const std::vector<std::string>& heard) {
  if (spoken.empty()) return 0.0;
  // common[i][j] holds the longest common subsequence of the first i spoken words and the first j
  // heard words. For example, spoken [a,b,c] against heard [b,a,c] gives 2, so the share is 2/3.
  std::vector<std::vector<std::size_t>> common(spoken.size() + 1, std::vector<std::size_t>(heard.size() + 1, 0));
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    for (std::size_t j = 0; j < heard.size(); ++j) {
      common[i + 1][j + 1] =
          spoken[i] == heard[j] ? common[i][j] + 1 : std::max(common[i][j + 1], common[i + 1][j]);
    }
  }
  return static_cast<double>(common[spoken.size()][heard.size()]) / static_cast<double>(spoken.size());
}

nlohmann::ordered_json parse_output(const ProgramRun& run) {
  // The whole of standard output must be one value; parse throws otherwise.
  return nlohmann::ordered_json::parse(run.out);
}

std::vector<std::string> heard_words(const nlohmann::ordered_json& result) {
  std::vector<std::string> words;
  // `at` throws if the result has no "segments", or if a segment has no "text", instead of quietly
  // counting no words.
  for (const auto& segment : result.at("segments")) {
    for (auto& word : words_of(segment.at("text").get<std::string>())) words.push_back(std::move(word));
  }
  return words;
}

}  // namespace arvelle::test
