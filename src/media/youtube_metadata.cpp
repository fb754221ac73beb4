/*
 * Turns yt-dlp's JSON description of one video into a YoutubeMetadata record, and the record into
 * JSON. fetch_youtube_metadata runs yt-dlp in dump mode and parses its standard output. It hands
 * the document to youtube_metadata_from_json, whose helpers fall back to defaults for absent or
 * mistyped fields.
 */
#include "media/youtube_metadata.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "media/youtube_common.hpp"

namespace arvelle {
namespace {

constexpr const char* kParseFailed = "Failed to parse yt-dlp output: {}";

std::string string_field(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  // A missing key, or a value that is not a string, gives the empty string.
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool non_empty_object(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  // An empty captions object counts as having no captions.
  return it != doc.end() && it->is_object() && !it->empty();
}

// The video's length is shown truncated to the millisecond, saturating.
std::uint64_t truncated_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms) || ms <= 0) return 0;
  // This is 2^64 as a double, so products at or above it saturate. Example: 12.3456 s gives
  // 12345.6 ms, truncated to 12345. NaN or a negative value gives 0.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

OJson to_json(const YoutubeMetadata& m) {
  OJson out = OJson::object();
  out["video_id"] = m.video_id;
  out["title"] = m.title;
  out["description"] = m.description;
  out["channel"] = m.channel;
  out["channel_id"] = m.channel_id;
  out["duration_ms"] = m.duration_ms;
  out["thumbnail_url"] = m.thumbnail_url;
  out["has_captions"] = m.has_captions;
  out["language_code"] = m.language_code;
  return out;
}

YoutubeMetadata youtube_metadata_from_json(const Json& doc) {
  YoutubeMetadata m;
  if (!doc.is_object()) return m;
  m.video_id = string_field(doc, "id");
  m.title = string_field(doc, "title");
  m.description = string_field(doc, "description");
  const auto channel = doc.find("channel");
  // The uploader is used only when "channel" is absent or is not a string.
  m.channel = channel != doc.end() && channel->is_string() ? channel->get<std::string>() : string_field(doc, "uploader");
  m.channel_id = string_field(doc, "channel_id");
  if (const auto d = doc.find("duration"); d != doc.end() && d->is_number()) m.duration_ms = truncated_ms(d->get<double>());
  m.thumbnail_url = string_field(doc, "thumbnail");
  m.has_captions = non_empty_object(doc, "automatic_captions") || non_empty_object(doc, "subtitles");
  // Stays at the struct's "en" unless the document gives a string.
  if (const auto l = doc.find("language"); l != doc.end() && l->is_string()) m.language_code = l->get<std::string>();
  return m;
}

Result<YoutubeMetadata> fetch_youtube_metadata(const std::string& url) {
  auto run = short_run(ytdlp_argv({"--dump-json", "--no-playlist"}, url), kYtdlpNotFound);
  if (!run) return fail(run.error());
  // The failure text is yt-dlp's standard error as it stands, untrimmed and without a prefix.
  if (!run->status.success()) return fail(utf8_lossy(run->output.stderr_text));
  Json doc;
  try {
    doc = Json::parse(run->output.stdout_text);
  } catch (const Json::exception& e) {
    return fail(format_message(kParseFailed, e.what()));
  }
  return youtube_metadata_from_json(doc);
}

}  // namespace arvelle
