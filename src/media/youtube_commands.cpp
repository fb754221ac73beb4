// Commands of the media toolchain that take a YouTube video's address.
#include "core/command_tables.hpp"
#include "media/youtube_captions.hpp"
#include "media/youtube_download.hpp"
#include "media/youtube_frames.hpp"
#include "media/youtube_metadata.hpp"

namespace arvelle {
namespace {

// The error format for the two Blocking entries below, each given to join::reject.
constexpr const char* kTaskError = "Task error: {}";

// A failed metadata fetch passes its error on unchanged; a successful one becomes the page's JSON
// through to_json.
Result<OJson> fetch_youtube_metadata_cmd(App&, const Args& args) {
  auto metadata = fetch_youtube_metadata(args.string("url"));
  if (!metadata) return fail(metadata.error());
  return to_json(*metadata);
}

// fetch_youtube_captions already answers with JSON, so its result, failure included, is returned
// as it stands.
Result<OJson> fetch_youtube_captions_cmd(App&, const Args& args) {
  return fetch_youtube_captions(args.string("url"), args.string("outputDir"), args.string("fileId"));
}

// Always fails, whatever the arguments: audio is never downloaded, and the refusal names the
// address.
Result<OJson> download_youtube_audio_cmd(App&, const Args& args) {
  return fail(youtube_audio_refusal(args.string("url")));
}

// The app and the progress id go along with the address, folder and file id.
Result<OJson> download_youtube_video_cmd(App& app, const Args& args) {
  auto result = download_youtube_video(
      app, {args.string("url"), args.string("outputDir"), args.string("fileId"), args.string("progressId")});
  if (!result) return fail(result.error());
  return to_json(*result);
}

Result<OJson> sample_youtube_frames_cmd(App& app, const Args& args) {
  // The interval is the only number argument of the table.
  auto frames = sample_youtube_frames(app, {args.string("url"), args.string("outputDir"), args.number("intervalSecs")});
  if (!frames) return fail(frames.error());
  return to_json(*frames);
}

// Declares a string argument under `key`; every argument but intervalSecs is made this way.
ArgSpec text(const char* key) { return {key, ArgKind::String}; }

}  // namespace

CommandTable youtube_commands() {
  // The three quick commands run Sync; the downloads and frame sampling run Blocking with the task
  // error format.
  return {
      {"fetch_youtube_metadata", Mode::Sync, {text("url")}, nullptr, fetch_youtube_metadata_cmd},
      {"fetch_youtube_captions",
       Mode::Sync,
       {text("url"), text("outputDir"), text("fileId")},
       nullptr,
       fetch_youtube_captions_cmd},
      {"download_youtube_audio",
       Mode::Sync,
       {text("url"), text("outputDir"), text("fileId")},
       nullptr,
       download_youtube_audio_cmd},
      {"download_youtube_video",
       Mode::Blocking,
       {text("url"), text("outputDir"), text("fileId"), text("progressId")},
       join::reject(kTaskError),
       download_youtube_video_cmd},
      {"sample_youtube_frames",
       Mode::Blocking,
       {text("url"), text("outputDir"), text("fileId"), {"intervalSecs", ArgKind::Number}},
       join::reject(kTaskError),
       sample_youtube_frames_cmd},
  };
}

}  // namespace arvelle
