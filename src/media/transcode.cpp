#include "media/transcode.hpp"

#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/numbers.hpp"
#include "media/registered_child.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kOutTimeKey = "out_time_us=";

}  // namespace

OJson to_json(const AudioExtractionResult& result) {
  OJson out = OJson::object();
  out["channels"] = result.channels;
  out["duration_ms"] = result.duration_ms;
  out["output_path"] = result.output_path;
  out["sample_rate"] = result.sample_rate;
  return out;
}

OJson to_json(const VideoTranscodeResult& result) {
  OJson out = OJson::object();
  out["output_path"] = result.output_path;
  out["duration_ms"] = result.duration_ms;
  return out;
}

std::optional<double> progress_percent(std::string_view line, double total_us) {
  line = trim(line);
  if (!line.starts_with(kOutTimeKey)) return std::nullopt;
  auto value = parse_f64(trim(line.substr(kOutTimeKey.size())));
  if (!value) return std::nullopt;
  double percent = *value / total_us * 100.0;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  return percent;
}

// ffmpeg gets -nostdin and its input from the null device: reading the
// application's input would let it stop early with a truncated file and exit
// 0, or swallow what the headless bridge is told.
Result<AudioExtractionResult> extract_audio(App& app, const std::string& file_path, const std::string& output_dir,
                                            const std::string& file_id) {
  if (auto ok = create_folder(output_dir); !ok) return fail(ok.error());
  const std::string output_path = join_path(output_dir, sanitize_file_id(file_id) + "_audio.wav");
  auto input = open_media_input(file_path);
  if (!input) return fail(input.error());

  RegisteredRun run = ffmpeg_run({"-nostdin", "-y", "-i", MediaInput::tool_path(), "-vn", "-acodec", "pcm_s16le", "-ar",
                                  "16000", "-ac", "1", output_path});
  run.input_fd = input->fd.get();
  if (auto done = run_registered_child(app, run); !done) return fail(input->named(done.error()));

  AudioExtractionResult result;
  result.duration_ms = probe_duration(output_path).value_or(0);
  result.output_path = output_path;
  return result;
}

Result<VideoTranscodeResult> transcode_video(App& app, const std::string& file_path, const std::string& output_dir,
                                             const std::string& file_id, const std::string& progress_id) {
  if (auto ok = create_folder(output_dir); !ok) return fail(ok.error());
  const std::string output_path = join_path(output_dir, sanitize_file_id(file_id) + "-playback-video.mp4");
  auto input = open_media_input(file_path);
  if (!input) return fail(input.error());
  // An input that ffprobe cannot read in time would hold ffmpeg as well.
  auto duration = probe_duration(*input);
  if (!duration) return fail(duration.error());
  const double total_us = static_cast<double>(duration->value_or(0)) * 1000.0;

  RegisteredRun run = ffmpeg_run({"-nostdin", "-y", "-i", MediaInput::tool_path(), "-c:v", "libx264", "-threads", "4", "-pix_fmt",
                                  "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-progress",
                                  "pipe:1", "-nostats", output_path});
  // A line that is not UTF-8 ends the progress reports, but the pipe is
  // still read to its end: a pipe left unread would stall ffmpeg, a closed
  // one would kill it.
  bool reporting = total_us > 0;
  run.on_stdout_line = [&](std::string_view line) {
    if (!reporting) return;
    if (!is_valid_utf8(line)) {
      reporting = false;
      return;
    }
    if (auto percent = progress_percent(line, total_us))
      emit_video_progress(app, VideoProgress{progress_id, "transcode", *percent});
  };
  run.input_fd = input->fd.get();
  if (auto done = run_registered_child(app, run); !done) return fail(input->named(done.error()));

  VideoTranscodeResult result;
  result.output_path = output_path;
  result.duration_ms = probe_duration(output_path).value_or(0);
  return result;
}

}  // namespace arvelle
