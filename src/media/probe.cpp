/*
 * Describes a media file through ffprobe and checks that ffmpeg and ffprobe run. get_media_info
 * opens the input, runs ffprobe for a fixed set of entries as JSON, and hands the parsed document
 * to media_info_from_ffprobe. That function reads each field through member lookups that give
 * nothing on a wrong shape. check_ffmpeg runs each tool's -version and keeps its first line
 * through version_line, and the to_json overloads write absent optionals as null.
 */
#include "media/probe.hpp"

#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/numbers.hpp"
#include "media/registered_child.hpp"
#include "shell/child_process.hpp"

namespace arvelle {
namespace {

// Limits ffprobe's output to exactly the format and stream fields that media_info_from_ffprobe
// reads.
constexpr const char* kShowEntries =
    "format=duration,format_name:stream=codec_type,codec_name,width,height,channels,sample_rate";

template <class T>
OJson or_null(const std::optional<T>& value) {
  return value ? OJson(*value) : OJson(nullptr);
}

// Gives null for a non-object, so callers may pass any element of the document, including odd
// entries of streams.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative JSON integer, keeping its low 32 bits.
std::optional<std::uint32_t> u32_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  // Values past u32 wrap, for example 4294967297 gives 1; negative and fractional numbers are
  // refused by is_number_unsigned.
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

}  // namespace

OJson to_json(const MediaInfo& info) {
  OJson out = OJson::object();
  out["audio_channels"] = or_null(info.audio_channels);
  out["audio_codec"] = or_null(info.audio_codec);
  out["audio_sample_rate"] = or_null(info.audio_sample_rate);
  out["duration_ms"] = info.duration_ms;
  out["format_name"] = info.format_name;
  out["height"] = or_null(info.height);
  out["video_codec"] = or_null(info.video_codec);
  out["width"] = or_null(info.width);
  return out;
}

OJson to_json(const FfmpegStatus& status) {
  OJson out = OJson::object();
  out["available"] = status.available;
  out["error"] = or_null(status.error);
  out["ffmpeg_version"] = or_null(status.ffmpeg_version);
  out["ffprobe_version"] = or_null(status.ffprobe_version);
  return out;
}

MediaInfo media_info_from_ffprobe(const Json& document) {
  MediaInfo info;
  if (const Json* format = member(document, "format")) {
    if (auto duration = string_member(*format, "duration")) {
      // ffprobe gives the duration as a string; one that parse_f64 refuses leaves duration_ms at
      // 0.
      if (auto seconds = parse_f64(*duration)) info.duration_ms = seconds_to_ms(*seconds);
    }
    if (auto name = string_member(*format, "format_name")) info.format_name = *name;
  }
  const Json* streams = member(document, "streams");
  if (!streams || !streams->is_array()) return info;
  for (const Json& stream : *streams) {
    const auto type = string_member(stream, "codec_type");
    // Once video_codec is set, later video streams are skipped; a stream without codec_name leaves
    // it unset, so the next video stream is read and overwrites width and height.
    if (type == "video" && !info.video_codec) {
      info.video_codec = string_member(stream, "codec_name");
      info.width = u32_member(stream, "width");
      info.height = u32_member(stream, "height");
    } else if (type == "audio" && !info.audio_codec) {
      info.audio_codec = string_member(stream, "codec_name");
      info.audio_channels = u32_member(stream, "channels");
      const auto rate = string_member(stream, "sample_rate");
      // sample_rate arrives as a string such as "44100" and is parsed strictly, so any other text
      // gives no rate.
      info.audio_sample_rate = rate ? parse_u32(*rate) : std::nullopt;
    }
  }
  return info;
}

Result<MediaInfo> get_media_info(const std::string& path) {
  auto input = open_media_input(path);
  if (!input) return fail(input.error());
  auto run = run_probe({"-v", "error", "-show_entries", kShowEntries, "-of", "json"}, *input);
  if (!run) return fail(format_message("Failed to run ffprobe: {}", run.error()));
  // A timeout is reported as such, ahead of any check of the exit status.
  if (run->first.timed_out) return fail(format_message(kProbeTimedOut, path));
  const auto& [output, status] = *run;
  // stderr is decoded lossily so that the message stays valid UTF-8.
  if (!status.success()) return fail(format_message("ffprobe error: {}", utf8_lossy(output.stderr_text)));
  Json document;
  try {
    document = Json::parse(output.stdout_text);
  } catch (const Json::exception& e) {
    // Json::parse throws on malformed output; the exception's text goes into the message.
    return fail(format_message("Failed to parse ffprobe output: {}", e.what()));
  }
  return media_info_from_ffprobe(document);
}

std::optional<std::string> version_line(const std::string& text) {
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  std::string line = text.substr(0, text.find('\n'));
  // The '\r' is dropped only when a '\n' followed it, so "v1\r\n" gives "v1" while a text ending
  // "v1\r" keeps it.
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

FfmpegStatus check_ffmpeg() {
  auto version_of = [](const char* tool) -> std::optional<std::string> {
    auto run = run_and_collect({tool, "-version"});
    // A tool that cannot start or exits unsuccessfully gives no version, which makes available
    // false.
    if (!run || !run->second.success()) return std::nullopt;
    return version_line(run->first.stdout_text);
  };
  FfmpegStatus status;
  status.ffmpeg_version = version_of("ffmpeg");
  status.ffprobe_version = version_of("ffprobe");
  status.available = status.ffmpeg_version && status.ffprobe_version;
  // One text covers either tool or both being unusable.
  if (!status.available) status.error = kToolsNotFound;
  return status;
}

}  // namespace arvelle
