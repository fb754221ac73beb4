// A YouTube video's information as the page shows it before the video is
// taken in, read from yt-dlp's JSON description of the video.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

struct YoutubeMetadata {
  std::string video_id;
  std::string title;
  std::string description;
  std::string channel;
  std::string channel_id;
  std::uint64_t duration_ms = 0;
  std::string thumbnail_url;
  bool has_captions = false;
  std::string language_code = "en";
};

OJson to_json(const YoutubeMetadata& metadata);

// The fields of yt-dlp's document; a missing field, or one of another JSON
// kind, takes its default. A document that is not an object gives all the
// defaults.
YoutubeMetadata youtube_metadata_from_json(const Json& document);

// "yt-dlp --dump-json --no-playlist -- <url>", a short run.
Result<YoutubeMetadata> fetch_youtube_metadata(const std::string& url);

}  // namespace arvelle
