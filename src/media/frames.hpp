// Keyframes of a video: JPEG images "frame-0000.jpg", "frame-0001.jpg", ...
// in the folder "frames" of an output folder, and their records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "media/media_files.hpp"

namespace arvelle {

struct FrameInfo {
  std::uint32_t index = 0;
  std::string path;
  std::uint64_t timestamp_ms = 0;
};
OJson to_json(const FrameInfo& frame);

struct FrameSampleResult {
  std::vector<FrameInfo> frames;
};
OJson to_json(const FrameSampleResult& result);

inline constexpr const char* kFramesDirName = "frames";
inline constexpr const char* kCreateFramesDirFailed = "Failed to create frames dir: {}";

// The most images one sampling writes. A tiny interval asks ffmpeg for a
// frame rate in the millions; this bound keeps such a call from filling the
// disk (100,000 images are over 11 days of video at one per 10 s).
inline constexpr std::uint32_t kFrameLimit = 100000;

// "frame-" + the number zero-padded to four digits + ".jpg".
std::string frame_image_name(std::uint64_t number);

// The fps filter for one image per interval: "fps=1/10.000000".
std::string fps_filter(double interval_secs);

// Lists the "frame-*.jpg" entries of the folder in byte order of their names
// (frame order for ffmpeg's four-digit names), with ffmpeg's names from frame
// 10,000 on by number right after "frame-9999.jpg"; each with its position
// and its time at the interval.
Result<FrameSampleResult> list_frames(const std::filesystem::path& frames_dir, double interval_secs);

// Samples one image per interval of a local video into <output_dir>/frames.
// An interval that is not a finite positive number gives no frames.
Result<FrameSampleResult> sample_frames(App& app, const std::string& file_path, const std::string& output_dir,
                                        double interval_secs, std::uint32_t frame_limit = kFrameLimit);

}  // namespace arvelle
