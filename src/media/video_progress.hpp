// Progress of a long run (a transcode or a download), sent to the page as
// the one application event the media toolchain has.
#pragma once

#include <string>

#include "core/app.hpp"
#include "core/json.hpp"

namespace arvelle {

inline constexpr const char* kVideoProgressEvent = "arv://video-progress";

struct VideoProgress {
  std::string id;     // the caller's progress id, unchanged
  std::string phase;  // "transcode" or "download"
  double percent = 0;  // 0 to 100
};
OJson to_json(const VideoProgress& progress);

// Sends the event to every listener; a failed send is ignored.
void emit_video_progress(App& app, const VideoProgress& progress);

}  // namespace arvelle
