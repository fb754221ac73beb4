// The 16 kHz mono WAV for transcription and the H.264/AAC playback copy,
// each written by one registered ffmpeg run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "media/video_progress.hpp"

namespace arvelle {

struct AudioExtractionResult {
  std::uint32_t channels = 1;
  std::uint64_t duration_ms = 0;
  std::string output_path;
  std::uint32_t sample_rate = 16000;
};
OJson to_json(const AudioExtractionResult& result);

struct VideoTranscodeResult {
  std::string output_path;
  std::uint64_t duration_ms = 0;
};
OJson to_json(const VideoTranscodeResult& result);

// The percent of one line of ffmpeg's "-progress" output, or nothing when
// the line is not an "out_time_us=" line with a number. `total_us` > 0.
std::optional<double> progress_percent(std::string_view line, double total_us);

Result<AudioExtractionResult> extract_audio(App& app, const std::string& file_path, const std::string& output_dir,
                                            const std::string& file_id);

Result<VideoTranscodeResult> transcode_video(App& app, const std::string& file_path, const std::string& output_dir,
                                             const std::string& file_id, const std::string& progress_id);

}  // namespace arvelle
