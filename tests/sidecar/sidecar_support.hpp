// Runs the transcription sidecar and the tools that make its test audio.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvelle::test {

struct ProgramRun {
  bool exited = false;
  int code = -1;
  std::string out;
  std::string err;
  // What a failed assertion shows about the run.
  std::string describe() const;
};

struct RunOptions {
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  // A program still running after this long is killed, so that a run that
  // would never end fails its test instead (the run then shows no exit code).
  std::optional<std::chrono::seconds> time_limit;
};

ProgramRun run_program(const std::vector<std::string>& argv, const RunOptions& options = {});
ProgramRun run_sidecar(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs a tool that must succeed (flite, sox, ffmpeg); throws otherwise.
std::string run_tool(const std::vector<std::string>& argv);

// Three sentences spoken by flite, with a second of silence before, between
// and after them, written in the form the backend's audio extraction writes
// (ffmpeg, 16 kHz mono 16-bit PCM).
struct SpeechClip {
  std::filesystem::path wav;
  std::vector<std::string> words;  // the spoken words, in order
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans_ms;  // each sentence's speech
  std::uint64_t duration_ms = 0;
};
SpeechClip make_speech_clip(const std::filesystem::path& dir);

// Lower-case words of a text, without punctuation.
std::vector<std::string> words_of(const std::string& text);
// Share of the spoken words that the recognised ones match in order (longest
// common subsequence): a word said in the wrong place does not count.
double aligned_share(const std::vector<std::string>& spoken, const std::vector<std::string>& heard);

// The sidecar's standard output as one JSON object, keys in written order.
nlohmann::ordered_json parse_output(const ProgramRun& run);
// All words of all segments, in order.
std::vector<std::string> heard_words(const nlohmann::ordered_json& result);

}  // namespace arvelle::test
