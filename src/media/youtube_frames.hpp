// Keyframes straight from a YouTube video's stream, without downloading
// it: one ffmpeg run per frame seeks in the stream and writes one JPEG into
// the project's frames folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

// More frames than this from one stream are refused: an interval that is
// tiny against the duration (or that no longer advances the running time)
// would otherwise keep the list growing.
inline constexpr std::size_t kMaxStreamFrames = 100000;

struct StreamFrame {
  std::uint32_t index = 0;
  std::string path;
  std::uint64_t timestamp_ms = 0;
};

// The same record as the local sampling's result: {"frames": [{index, path,
// timestamp_ms}, ...]}.
OJson stream_frames_to_json(const std::vector<StreamFrame>& frames);

// 0, then each time the previous one plus the interval, while below the
// duration. Refused beyond kMaxStreamFrames times.
Result<std::vector<double>> stream_frame_times(double duration_secs, double interval_secs);

struct StreamSampleRequest {
  std::string url;
  std::string output_dir;
  double interval_secs = 0;
};

Result<std::vector<StreamFrame>> sample_youtube_frames(App& app, const StreamSampleRequest& request);

}  // namespace arvelle
