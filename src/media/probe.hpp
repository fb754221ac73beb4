// What a media file holds (ffprobe) and whether the tools can run at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

// The first video stream and the first audio stream that name a codec decide.
struct MediaInfo {
  std::optional<std::uint32_t> audio_channels;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> audio_sample_rate;
  std::uint64_t duration_ms = 0;
  std::string format_name = "unknown";
  std::optional<std::uint32_t> height;
  std::optional<std::string> video_codec;
  std::optional<std::uint32_t> width;
};
OJson to_json(const MediaInfo& info);

struct FfmpegStatus {
  bool available = false;
  std::optional<std::string> error;
  std::optional<std::string> ffmpeg_version;
  std::optional<std::string> ffprobe_version;
};
OJson to_json(const FfmpegStatus& status);

inline constexpr const char* kCheckFfmpegFailed = "Failed to check ffmpeg";
inline constexpr const char* kToolsNotFound = "ffmpeg and/or ffprobe not found on PATH";

// Reads ffprobe's JSON document; any odd shape gives absent fields.
MediaInfo media_info_from_ffprobe(const Json& document);

// Runs ffprobe on the file.
Result<MediaInfo> get_media_info(const std::string& path);

// The first line of the text, without its line break; nothing when the text
// is empty or not UTF-8.
std::optional<std::string> version_line(const std::string& text);

// Runs `ffmpeg -version` and `ffprobe -version`; never fails.
FfmpegStatus check_ffmpeg();

}  // namespace arvelle
