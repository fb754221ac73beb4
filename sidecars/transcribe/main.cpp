// The transcription sidecar of Arvelle.
//
//   transcribe --health
//       exit 0 when the English model is present and a decoder can be made;
//       otherwise the reason on standard error and a non-zero exit.
//   transcribe --audio-path <wav> --model <name>
//       recognises a 16 kHz mono 16-bit PCM WAV file and prints one JSON
//       object on standard output:
//       {"segments":[{"start_ms","end_ms","text"}...],"duration_ms","language_code","model"}
//
// Standard output carries nothing but that object; every problem is told on
// standard error. Model names: tiny, base, small, medium, large-v3, all the
// English PocketSphinx model with wider or narrower search. The model folder
// is the system package's, or ARVELLE_SPHINX_MODEL_DIR when that is set.
// Exit codes: 0 done, 1 the audio or the model failed, 2 a bad command line.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognizer.hpp"
#include "wav_reader.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: transcribe --health\n"
    "       transcribe --audio-path <16 kHz mono WAV> --model <name>\n";

// The health run loads the model the way a transcription would.
constexpr std::string_view kHealthModel = "base";

void fail(const std::string& message) {
  std::fprintf(stderr, "transcribe: %s\n", message.c_str());
}

struct Request {
  bool health = false;
  std::optional<std::string> audio_path;
  std::optional<std::string> model;
};

// Arguments are taken as written: the value after an option is its value
// even when it starts with '-'.
std::optional<Request> parse_arguments(const std::vector<std::string>& args) {
  Request request;
  if (args.size() == 1 && args[0] == "--health") {
    request.health = true;
    return request;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* slot = arg == "--audio-path" ? &request.audio_path
                                       : arg == "--model"    ? &request.model
                                                             : nullptr;
    if (slot == nullptr) {
      fail("unexpected argument \"" + arg + "\"");
      return std::nullopt;
    }
    if (i + 1 == args.size()) {
      fail(arg + " needs a value");
      return std::nullopt;
    }
    if (slot->has_value()) {
      fail(arg + " given twice");
      return std::nullopt;
    }
    *slot = args[++i];
  }
  if (!request.audio_path || !request.model) {
    fail("both --audio-path and --model are needed");
    return std::nullopt;
  }
  return request;
}

int run_health() {
  const auto* profile = transcribe::find_profile(kHealthModel);
  auto decoder = transcribe::Decoder::create(transcribe::model_dir(), *profile);
  if (!decoder) {
    fail(decoder.error());
    return kExitFailure;
  }
  return 0;
}

int run_transcription(const std::string& audio_path, const std::string& model) {
  const auto* profile = transcribe::find_profile(model);
  if (profile == nullptr) {
    fail("unknown model \"" + model + "\"; known models: " + transcribe::known_model_names());
    return kExitUsage;
  }
  auto audio = transcribe::WavReader::open(audio_path);
  if (!audio) {
    fail(audio.error());
    return kExitFailure;
  }
  auto decoder = transcribe::Decoder::create(transcribe::model_dir(), *profile);
  if (!decoder) {
    fail(decoder.error());
    return kExitFailure;
  }
  auto segments = decoder->recognise(*audio);
  if (!segments) {
    fail(segments.error());
    return kExitFailure;
  }

  nlohmann::ordered_json out;
  auto& list = out["segments"] = nlohmann::ordered_json::array();
  for (const auto& segment : *segments) {
    nlohmann::ordered_json item;
    item["start_ms"] = segment.start_ms;
    item["end_ms"] = segment.end_ms;
    item["text"] = segment.text;
    list.push_back(std::move(item));
  }
  out["duration_ms"] = audio->samples_read() * 1000 / transcribe::kSampleRate;
  out["language_code"] = "en";
  out["model"] = model;
  const std::string text = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fail("cannot write the result to standard output");
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  transcribe::capture_engine_log();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto request = parse_arguments(args);
  if (!request) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (request->health) return run_health();
  return run_transcription(*request->audio_path, *request->model);
}
