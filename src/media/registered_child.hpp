// Long ffmpeg and yt-dlp runs: each is listed in ProcessRegistry while it
// runs, so that Quit can end it, and is removed by its own run before it is
// waited for. Short runs (probes, version checks, look-ups) use
// run_and_collect of shell/child_process.hpp instead.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/result.hpp"
#include "shell/child_process.hpp"

namespace arvelle {

struct MediaInput;  // media/media_files.hpp

inline constexpr const char* kProcessCancelled = "Process cancelled: app shutting down";

// Called with each line of a stream, without its line break ("\n", or the
// "\r" that progress meters use).
using LineConsumer = std::function<void(std::string_view line)>;

struct RegisteredRun {
  std::string program;            // bare name, found on PATH
  std::vector<std::string> args;  // exactly as the caller lists them
  // Standard output goes to the null device unless a consumer reads it.
  LineConsumer on_stdout_line;
  // Standard error is collected whole unless a consumer reads it; with a
  // consumer the collected text stays empty.
  LineConsumer on_stderr_line;
  std::string start_failure;  // "{}": the system's text for the start error
  // "{}" twice: the exit status and the trimmed standard error. Empty when
  // the caller words the failure itself (see RegisteredOutcome).
  std::string exit_failure;
  // Standard input from the null device (ffmpeg must not read the
  // application's own input); otherwise inherited.
  bool null_stdin = true;
  // An input file already opened and judged, read by the tool as
  // kChildInputPath (see MediaInput).
  int input_fd = -1;
};

struct RegisteredOutcome {
  std::string stderr_text;  // collected standard error, lossy UTF-8
  std::optional<ExitStatus> failed_status;  // set when exit_failure was empty and the run failed
};

inline constexpr const char* kSpawnFfmpegFailed = "Failed to spawn ffmpeg: {}";
inline constexpr const char* kFfmpegFailed = "ffmpeg failed ({}): {}";

// An ffmpeg run with these arguments and the failure texts that every
// ffmpeg step gives.
RegisteredRun ffmpeg_run(std::vector<std::string> args);

// Runs the child in its own process group (Quit kills the group, so a
// tool's own children go with it). Fails with the start failure, with
// kProcessCancelled when Quit took the child, with "Wait failed: {}", or
// with the exit failure.
Result<RegisteredOutcome> run_registered_child(App& app, const RegisteredRun& run);

// Keeps ASCII letters, digits, '-' and '_'; "output" when nothing is left.
std::string sanitize_file_id(std::string_view file_id);

// How long ffprobe may take over one file. Probing reads little of a file
// however large it is; a probe still going after this long waits on
// something it cannot read (a playlist that names a FIFO, a hung mount)
// and would otherwise hold its command for good.
inline constexpr std::chrono::seconds kProbeTimeLimit{30};
inline constexpr const char* kProbeTimedOut = "ffprobe did not finish reading '{}' within 30 s";

// The media file's duration in whole milliseconds from ffprobe, or nothing.
std::optional<std::uint64_t> probe_duration(const std::string& path);
// The same for an input already opened; fails only with kProbeTimedOut.
Result<std::optional<std::uint64_t>> probe_duration(const MediaInput& input);

// ffprobe with these arguments before the input's name: a short run that
// is ended at kProbeTimeLimit (`timed_out`). Its standard error names the
// input by the caller's path. Fails with the system's text when ffprobe
// cannot be started.
Result<std::pair<CollectedOutput, ExitStatus>> run_probe(const std::vector<std::string>& args, const MediaInput& input);

// Seconds to whole milliseconds: rounded half away from zero, saturating
// (negative or not-a-number gives 0).
std::uint64_t seconds_to_ms(double seconds);

// Leading and trailing whitespace removed.
std::string_view trim(std::string_view text);

}  // namespace arvelle
