/*
 * Samples frames of an online video without saving it. yt-dlp resolves the page address to a
 * direct stream, and ffprobe reads that stream's duration. stream_frame_times lays out the
 * sampling times, and one registered ffmpeg run per time writes one image. ffprobe and ffmpeg are
 * both limited to web protocols and a read timeout, and a stream address that is not http or https
 * is refused.
 */
#include "media/youtube_frames.hpp"

#include <cctype>
#include <cmath>
#include <filesystem>

#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/numbers.hpp"
#include "media/registered_child.hpp"
#include "media/youtube_common.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBadInterval = "interval_secs must be a positive, finite number";
constexpr const char* kResolveFailed = "yt-dlp failed to resolve stream URL: {}";
constexpr const char* kNoStreamUrl = "yt-dlp returned no stream URL";
constexpr const char* kNotWebStream = "Stream URL is not http or https: {}";
constexpr const char* kFfprobeNotFound = "ffprobe not found: {}";
constexpr const char* kDurationFailed = "ffprobe failed to read stream duration: {}";
constexpr const char* kDurationUnparsed = "Failed to parse stream duration: {}";
constexpr const char* kDurationInvalid = "Invalid stream duration: {}";
constexpr const char* kTooManyFrames = "interval_secs {} gives more than 100000 frames for a stream of {} seconds";
static_assert(kFrameLimit == 100000, "kTooManyFrames names the frame limit");

// Only web streams are read: an address such as "file:///..." from a page
// would otherwise copy local files into the frames folder.
constexpr const char* kWebProtocols = "http,https,tcp,tls";
// ffmpeg's -rw_timeout is given in microseconds, so this is 30 seconds.
constexpr const char* kReadTimeoutUs = "30000000";

bool is_web_address(std::string_view url) {
  auto starts_ci = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts_ci("http://") || starts_ci("https://");
}

// The path as ffmpeg must see it: a relative folder that begins with '-'
// must not turn the image into an option.
std::string output_argument(const fs::path& path) {
  // Example: "-out/a.jpg" becomes "./-out/a.jpg".
  return path.is_absolute() ? path.native() : "./" + path.native();
}

Result<std::string> resolve_stream_url(const std::string& url) {
  // -g prints the stream address instead of downloading. The format prefers a video-only stream up
  // to height 720, then a combined one up to 720, then any.
  auto run = short_run(ytdlp_argv({"-g", "-f", "bv[height<=720]/b[height<=720]/bv/b", "--no-playlist"}, url),
                       kYtdlpNotFound);
  if (!run) return fail(run.error());
  if (!run->status.success())
    return fail(format_message(kResolveFailed, trim(utf8_lossy(run->output.stderr_text))));
  const std::string text = utf8_lossy(run->output.stdout_text);
  // The first non-empty line decides: a non-web address there fails at once, and no later line is
  // tried.
  for (const auto line : split_lines(text)) {
    const auto address = trim(line);
    if (address.empty()) continue;
    if (!is_web_address(address)) return fail(format_message(kNotWebStream, address));
    return std::string(address);
  }
  return fail(kNoStreamUrl);
}

Result<double> stream_duration(const std::string& stream_url) {
  // With these output options ffprobe prints only the number, such as "212.43".
  auto run = short_run({"ffprobe", "-v", "error", "-rw_timeout", kReadTimeoutUs, "-protocol_whitelist", kWebProtocols,
                        "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", "-i",
                        stream_url},
                       kFfprobeNotFound);
  if (!run) return fail(run.error());
  if (!run->status.success())
    return fail(format_message(kDurationFailed, trim(utf8_lossy(run->output.stderr_text))));
  const std::string text = utf8_lossy(run->output.stdout_text);
  const auto number = trim(text);
  const auto seconds = parse_f64(number);
  if (!seconds) return fail(format_message(kDurationUnparsed, parse_f64_error(number)));
  // NaN, infinite, zero and negative durations are refused, so stream_frame_times gets a positive
  // length.
  if (!std::isfinite(*seconds) || *seconds <= 0) return fail(format_message(kDurationInvalid, shortest_decimal(*seconds)));
  return *seconds;
}

}  // namespace

Result<std::vector<double>> stream_frame_times(double duration, double interval) {
  // Time 0 is always first, even when the duration is 0 or less.
  std::vector<double> times{0.0};
  double t = 0.0;
  for (;;) {
    t += interval;
    // Written this way so that a NaN time also stops the loop. Example: duration 10 with interval
    // 3 gives 0, 3, 6, 9. With duration 9 the list stops at 6.
    if (!(t < duration)) break;
    // Tested before each push, so at most kFrameLimit times are returned. A step too small to
    // change t fails here rather than looping forever.
    if (times.size() == kFrameLimit)
      return fail(format_message(kTooManyFrames, shortest_decimal(interval), shortest_decimal(duration)));
    times.push_back(t);
  }
  return times;
}

Result<FrameSampleResult> sample_youtube_frames(App& app, const StreamSampleRequest& request) {
  if (auto ok = create_folder(request.output_dir); !ok) return fail(ok.error());
  // The output folder is already created by this point, even when the interval is then refused.
  if (!std::isfinite(request.interval_secs) || request.interval_secs <= 0) return fail(kBadInterval);
  const fs::path frames_dir = fs::path(request.output_dir) / kFramesDirName;
  if (auto ok = create_folder(frames_dir, kCreateFramesDirFailed); !ok) return fail(ok.error());

  auto stream_url = resolve_stream_url(request.url);
  if (!stream_url) return fail(stream_url.error());
  auto duration = stream_duration(*stream_url);
  if (!duration) return fail(duration.error());
  auto times = stream_frame_times(*duration, request.interval_secs);
  if (!times) return fail(times.error());

  FrameSampleResult result;
  result.frames.reserve(times->size());
  for (size_t k = 0; k < times->size(); ++k) {
    const double t = (*times)[k];
    const fs::path image = frames_dir / frame_image_name(k);
    // -nostdin: the backend's own input is not ffmpeg's; -update 1: the
    // image path is a name, not a numbered pattern, whatever '%' it holds.
    const RegisteredRun run =
        ffmpeg_run({"-nostdin", "-y", "-rw_timeout", kReadTimeoutUs, "-protocol_whitelist", kWebProtocols, "-ss",
                    shortest_decimal(t), "-i", *stream_url, "-frames:v", "1", "-q:v", "2", "-update", "1",
                    output_argument(image)});
    // A failed frame ends the call with its error, and the images written for earlier frames stay
    // in the folder.
    if (auto outcome = run_registered_child(app, run); !outcome) return fail(outcome.error());
    result.frames.push_back({static_cast<std::uint32_t>(k), utf8_lossy(image.native()), seconds_to_ms(t)});
  }
  return result;
}

}  // namespace arvelle
