// Keyframes straight from a YouTube video's stream, without downloading
// it: one ffmpeg run per frame seeks in the stream and writes one JPEG into
// the project's frames folder.
#pragma once

#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/result.hpp"
#include "media/frames.hpp"

namespace arvelle {

// 0, then each time the previous one plus the interval, while below the
// duration. Refused beyond kFrameLimit times: an interval that is tiny
// against the duration (or that no longer advances the running time) would
// otherwise keep the list growing.
Result<std::vector<double>> stream_frame_times(double duration_secs, double interval_secs);

struct StreamSampleRequest {
  std::string url;
  std::string output_dir;
  double interval_secs = 0;
};

// The images and records of the local sampling (media/frames.hpp).
Result<FrameSampleResult> sample_youtube_frames(App& app, const StreamSampleRequest& request);

}  // namespace arvelle
