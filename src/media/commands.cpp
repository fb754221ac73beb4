// Commands of the media toolchain that run ffmpeg, ffprobe and the
// transcription sidecar.
#include "core/command_tables.hpp"
#include "media/frames.hpp"
#include "media/probe.hpp"
#include "media/transcode.hpp"
#include "media/transcription.hpp"

namespace arvelle {
namespace {

// Turns a typed result into the command's JSON answer: a failure passes its error on unchanged, a
// success is written by the to_json overload matching T.
template <class T>
Result<OJson> answer(Result<T> result) {
  if (!result) return fail(result.error());
  return to_json(*result);
}

Result<OJson> get_media_info_command(App&, const Args& args) { return answer(get_media_info(args.string("path"))); }

Result<OJson> check_ffmpeg_command(App&, const Args&) { return to_json(check_ffmpeg()); }

Result<OJson> extract_audio_command(App& app, const Args& args) {
  return answer(extract_audio(app, args.string("filePath"), args.string("outputDir"), args.string("fileId")));
}

Result<OJson> transcode_video_command(App& app, const Args& args) {
  return answer(transcode_video(app, args.string("filePath"), args.string("outputDir"), args.string("fileId"),
                                args.string("progressId")));
}

// fileId is accepted and not used: the images are named by their number.
Result<OJson> sample_frames_command(App& app, const Args& args) {
  // intervalSecs is read as a number and no frame limit is passed, so sample_frames applies its
  // default, kFrameLimit.
  return answer(sample_frames(app, args.string("filePath"), args.string("outputDir"), args.number("intervalSecs")));
}

Result<OJson> check_whisper_command(App& app, const Args&) { return to_json(check_whisper(app)); }

Result<OJson> transcribe_audio_command(App& app, const Args& args) {
  // model is declared optional in the table, so it is read with optional_string and may be absent.
  return answer(transcribe_audio(app, args.string("audioPath"), args.optional_string("model")));
}

// The fixed status that the check_ffmpeg entry hands to join::answer: its answer then has the same
// shape as a normal one, not available, with kCheckFfmpegFailed as the error and no versions.
FfmpegStatus check_failed() {
  FfmpegStatus status;
  status.error = kCheckFfmpegFailed;
  return status;
}

}  // namespace

// Each entry gives the command name, how it runs, the arguments it needs with their kinds (a third
// field true marks one optional, as for model), what join gives, and the handler; the two Async
// entries give nullptr for join.
CommandTable media_commands() {
  // Shared by every Blocking entry except check_ffmpeg, which answers with a status instead of
  // rejecting.
  constexpr const char* kTaskError = "Task error: {}";
  return {
      {"get_media_info", Mode::Blocking, {{"path", ArgKind::String}}, join::reject(kTaskError), get_media_info_command},
      {"check_ffmpeg", Mode::Blocking, {}, join::answer(to_json(check_failed())), check_ffmpeg_command},
      {"extract_audio",
       Mode::Blocking,
       {{"filePath", ArgKind::String}, {"outputDir", ArgKind::String}, {"fileId", ArgKind::String}},
       join::reject(kTaskError),
       extract_audio_command},
      {"transcode_video",
       Mode::Blocking,
       {{"filePath", ArgKind::String},
        {"outputDir", ArgKind::String},
        {"fileId", ArgKind::String},
        {"progressId", ArgKind::String}},
       join::reject(kTaskError),
       transcode_video_command},
      {"sample_frames",
       Mode::Blocking,
       {{"filePath", ArgKind::String},
        {"outputDir", ArgKind::String},
        {"fileId", ArgKind::String},
        {"intervalSecs", ArgKind::Number}},
       join::reject(kTaskError),
       sample_frames_command},
      {"check_whisper", Mode::Async, {}, nullptr, check_whisper_command},
      {"transcribe_audio",
       Mode::Async,
       {{"audioPath", ArgKind::String}, {"model", ArgKind::String, true}},
       nullptr,
       transcribe_audio_command},
  };
}

}  // namespace arvelle
