// Speech recognition by the transcription sidecar, our own program at
// <resource folder>/sidecars/transcribe/transcribe:
//   transcribe --health                               exit 0 when ready
//   transcribe --audio-path FILE --model NAME         JSON on standard output
// On failure its standard error holds the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

struct WhisperStatus {
  bool available = false;
  std::optional<std::string> error;
  // Kept in the record for the page; nothing fills it.
  std::optional<std::string> python_version;
};
OJson to_json(const WhisperStatus& status);

struct TranscriptSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
};
OJson to_json(const TranscriptSegment& segment);

struct TranscriptionResult {
  std::vector<TranscriptSegment> segments;
  std::uint64_t duration_ms = 0;
  std::string language_code = "unknown";
  std::string model;
};
OJson to_json(const TranscriptionResult& result);

inline constexpr const char* kTranscriptionCancelled = "Transcription cancelled: app shutting down";
inline constexpr const char* kDefaultTranscriptionModel = "base";

// The sidecar's full path, when it is an existing regular file.
Result<std::filesystem::path> transcribe_sidecar(const App& app);

// Runs the health check; never fails.
WhisperStatus check_whisper(App& app);

// Reads the sidecar's standard output; `model` is the one requested.
Result<TranscriptionResult> parse_transcription_output(const std::string& output, const std::string& model);

// Transcribes the audio file while the sidecar is listed in SidecarRegistry.
Result<TranscriptionResult> transcribe_audio(App& app, const std::string& audio_path,
                                             const std::optional<std::string>& model);

}  // namespace arvelle
