// Downloading a YouTube video with its sound into the project's media
// folder as "<id>-source-video.<ext>", with progress events while it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/result.hpp"
#include "media/transcode.hpp"

namespace arvelle {

// The downloaded file and its duration: the record of a transcode's result,
// as the downloaded file goes on to be transcoded.
using VideoDownloadResult = VideoTranscodeResult;

struct VideoDownloadRequest {
  std::string url;
  std::string output_dir;
  std::string file_id;
  std::string progress_id;  // put into every progress event, unchanged
};

// The percentage of one "arvprog:<percent>" line of yt-dlp, not clamped.
std::optional<double> parse_arvprog_percent(std::string_view line);

// Whether a file name that begins with the download's prefix is a piece a
// stopped download left behind (".part", ".ytdl", a format's own ".f137."
// file, the merger's ".temp." file) rather than a finished download.
bool is_download_leftover(std::string_view name_after_prefix);

// The download, as a registered run that Quit can stop.
Result<VideoDownloadResult> download_youtube_video(App& app, const VideoDownloadRequest& request);

}  // namespace arvelle
