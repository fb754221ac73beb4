#include "media/video_progress.hpp"

namespace arvelle {

OJson to_json(const VideoProgress& progress) {
  OJson out = OJson::object();
  out["id"] = progress.id;
  out["phase"] = progress.phase;
  out["percent"] = progress.percent;
  return out;
}

void emit_video_progress(App& app, const VideoProgress& progress) {
  try {
    app.events().emit(kVideoProgressEvent, to_json(progress));
  } catch (...) {
    // The page may be gone; the run goes on without its progress.
  }
}

}  // namespace arvelle
