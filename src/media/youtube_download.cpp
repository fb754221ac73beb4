/*
 * Downloads one video with yt-dlp as a registered child and turns progress lines on either stream
 * into progress events. It then finds the finished file by scanning the output folder for names
 * that carry the request's prefix. parse_arvprog_percent reads the lines the progress template
 * produces, and is_download_leftover keeps partial pieces out of that scan.
 */
#include "media/youtube_download.hpp"

#include <filesystem>
#include <system_error>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/numbers.hpp"
#include "media/registered_child.hpp"
#include "media/video_progress.hpp"
#include "media/youtube_common.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDownloadFailed = "yt-dlp failed to download video: {}";
constexpr const char* kNoDownloadedFile = "No downloaded video file found";
constexpr std::string_view kMarker = "arvprog:";

}  // namespace

std::optional<double> parse_arvprog_percent(std::string_view line) {
  line = trim(line);
  if (!line.starts_with(kMarker)) return std::nullopt;
  // Example: "arvprog: 42.5%" is trimmed to "42.5" once its trailing '%' signs are stripped, and
  // parses to 42.5. A line without the marker gives no value.
  std::string_view rest = trim(line.substr(kMarker.size()));
  while (!rest.empty() && rest.back() == '%') rest.remove_suffix(1);
  return parse_f64(trim(rest));
}

bool is_download_leftover(std::string_view rest) {
  if (rest.ends_with(".part") || rest.ends_with(".ytdl") || rest.find(".part-Frag") != std::string_view::npos)
    return true;
  if (rest.starts_with("temp.")) return true;
  // "f" + format id digits + "." : one format of a merge, before merging.
  if (rest.size() > 2 && rest[0] == 'f') {
    // Examples: "f137.mp4" stops at index 4 on '.', so it is a leftover. "f.mp4" has no digits and
    // "f137" has no dot, so neither is one.
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i > 1 && i < rest.size() && rest[i] == '.') return true;
  }
  return false;
}

Result<VideoDownloadResult> download_youtube_video(App& app, const VideoDownloadRequest& request) {
  if (auto ok = create_folder(request.output_dir); !ok) return fail(ok.error());

  const std::string prefix = sanitize_file_id(request.file_id) + "-source-video.";
  // The folder's '%' signs are escaped so that yt-dlp does not read them as template fields; only
  // "%(ext)s" is left for it to fill.
  const std::string output_template = escape_percent(request.output_dir) + "/" + prefix + "%(ext)s";

  auto on_progress_line = [&](std::string_view line) {
    if (auto percent = parse_arvprog_percent(line)) emit_video_progress(app, VideoProgress{request.progress_id, "download", *percent});
  };
  std::string collected;
  RegisteredRun run;
  run.program = "yt-dlp";
  auto argv = ytdlp_argv({"-f", "bv*+ba/b", "--merge-output-format", "mp4", "--concurrent-fragments", "16",
                          "--newline", "--progress-template", "arvprog:%(progress._percent_str)s", "--no-playlist",
                          "-o", output_template},
                         request.url);
  // argv[0] is the program name, already held in run.program, so only the arguments after it are
  // copied.
  run.args.assign(argv.begin() + 1, argv.end());
  // yt-dlp writes its progress template to standard output (Debian's
  // build does), its diagnostics to standard error: progress is taken from
  // both, the failure text from standard error.
  run.on_stdout_line = on_progress_line;
  run.on_stderr_line = [&](std::string_view line) {
    on_progress_line(line);
    collected.append(line);
    collected.push_back('\n');
  };
  run.start_failure = kYtdlpNotFound;
  auto outcome = run_registered_child(app, run);
  if (!outcome) return fail(outcome.error());
  if (outcome->failed_status) return fail(format_message(kDownloadFailed, trim(utf8_lossy(collected))));

  std::error_code ec;
  fs::directory_iterator it(request.output_dir, ec);
  if (ec) return fail(os_error_of(ec));
  // The first name that has the prefix and is not a leftover wins. Directory order is unspecified,
  // and an iteration error ends the scan with the no-file message.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    if (is_download_leftover(std::string_view(name).substr(prefix.size()))) continue;
    VideoDownloadResult result;
    result.output_path = utf8_lossy(it->path().native());
    // A duration that cannot be probed is recorded as 0 rather than failing the download.
    result.duration_ms = probe_duration(it->path().native()).value_or(0);
    return result;
  }
  return fail(kNoDownloadedFile);
}

}  // namespace arvelle
