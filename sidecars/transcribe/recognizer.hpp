// Offline English speech recognition with PocketSphinx: one decoder per
// process, fed a WAV stream block by block and cut into utterances wherever
// the engine's voice-activity detector hears a pause.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wav_reader.hpp"

struct ps_decoder_s;

namespace transcribe {

// How widely the search looks, per model name the application offers.
struct SearchProfile {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> options;
};

// The profile of a model name; nothing for a name the program does not know.
const SearchProfile* find_profile(std::string_view name);
// "tiny, base, small, medium, large-v3".
std::string known_model_names();

// The English model folder: ARVELLE_SPHINX_MODEL_DIR when set, else the one
// the system's PocketSphinx model package installs.
std::filesystem::path model_dir();

struct Segment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
};

// The engine writes its log through one process-wide hook. It is kept
// quiet; only warnings and errors are kept, to explain a failure.
void capture_engine_log();
std::string engine_log_text();

class Decoder {
 public:
  // Loads the model with the profile's search widths; the message carries
  // the engine's own reason when the decoder cannot be created.
  static std::expected<Decoder, std::string> create(const std::filesystem::path& dir, const SearchProfile& profile);

  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;
  ~Decoder();

  // Recognises the whole stream; one segment per utterance with words in it.
  std::expected<std::vector<Segment>, std::string> recognise(WavReader& audio);

 private:
  Decoder() = default;
  struct Free {
    void operator()(ps_decoder_s* ps) const;
  };
  std::unique_ptr<ps_decoder_s, Free> ps_;
  std::int32_t frame_rate_ = 100;
};

}  // namespace transcribe
