#include "media/registered_child.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "core/registries.hpp"
#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/numbers.hpp"
#include "shell/child_process.hpp"

namespace arvelle {
namespace {

// Reads a pipe to its end, handing complete lines to the consumer and
// keeping the whole text when no consumer is given. Closes the pipe.
std::string drain(int fd, const LineConsumer& consumer) {
  std::string all, pending;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!consumer) {
      all.append(buf, static_cast<size_t>(n));
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (pending[i] == '\n' || pending[i] == '\r') {
        if (i > start) consumer(std::string_view(pending).substr(start, i - start));
        start = i + 1;
      }
    }
    pending.erase(0, start);
  }
  if (consumer && !pending.empty()) consumer(pending);
  ::close(fd);
  return all;
}

}  // namespace

std::string_view trim(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

RegisteredRun ffmpeg_run(std::vector<std::string> args) {
  RegisteredRun run;
  run.program = "ffmpeg";
  run.args = std::move(args);
  run.start_failure = kSpawnFfmpegFailed;
  run.exit_failure = kFfmpegFailed;
  return run;
}

Result<RegisteredOutcome> run_registered_child(App& app, const RegisteredRun& run) {
  SpawnOptions options;
  options.argv.push_back(run.program);
  options.argv.insert(options.argv.end(), run.args.begin(), run.args.end());
  options.stdin_mode = run.null_stdin ? SpawnOptions::Input::Null : SpawnOptions::Input::Inherit;
  options.capture_stdout = static_cast<bool>(run.on_stdout_line);
  options.capture_stderr = true;
  options.own_process_group = true;
  // Whatever ends the application, the run does not outlast it.
  options.end_with_parent = true;
  options.input_fd = run.input_fd;

  int out_fd = -1, err_fd = -1;
  pid_t pid = -1;
  std::string start_error;
  // Started and listed as one step: once the application is ending, no run
  // starts, so none can be left behind by an ending that took the list
  // while it started.
  const auto start = [&]() -> std::optional<ChildProcess> {
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
      start_error = spawned.error();
      return std::nullopt;
    }
    out_fd = spawned->release_stdout();
    err_fd = spawned->release_stderr();
    pid = spawned->pid();
    return std::move(*spawned);
  };
  auto* registry = app.state<ProcessRegistry>();
  std::optional<ChildProcess> unlisted;
  if (registry) {
    if (!registry->start_listed(start)) return fail(kProcessCancelled);
  } else {
    unlisted = start();
  }
  if (pid < 0) return fail(format_message(run.start_failure, start_error));

  std::string stderr_bytes;
  if (out_fd >= 0) {
    std::thread err_reader;
    try {
      err_reader = std::thread([&] { stderr_bytes = drain(err_fd, run.on_stderr_line); });
    } catch (...) {
      // Without its second reader the run fails as a whole; its child must
      // not stay behind in the list (dropping the handle kills and reaps it).
      ::close(out_fd);
      ::close(err_fd);
      if (registry) (void)registry->take(pid);
      throw;
    }
    drain(out_fd, run.on_stdout_line);
    err_reader.join();
  } else {
    stderr_bytes = drain(err_fd, run.on_stderr_line);
  }

  std::optional<ChildProcess> mine = registry ? registry->take(pid) : std::move(unlisted);
  if (!mine) {
    // Quit took the list: it kills and waits for the child itself.
    mine.reset();
    return fail(kProcessCancelled);
  }
  auto status = mine->wait();
  if (!status) return fail(format_message("Wait failed: {}", status.error()));

  RegisteredOutcome outcome;
  outcome.stderr_text = utf8_lossy(stderr_bytes);
  if (!status->success()) {
    if (run.exit_failure.empty()) {
      outcome.failed_status = *status;
      return outcome;
    }
    return fail(format_message(run.exit_failure, status->describe(), trim(outcome.stderr_text)));
  }
  return outcome;
}

std::string sanitize_file_id(std::string_view file_id) {
  std::string out;
  for (const char c : file_id) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_')
      out.push_back(c);
  }
  return out.empty() ? "output" : out;
}

std::uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

Result<std::pair<CollectedOutput, ExitStatus>> run_probe(const std::vector<std::string>& args, const MediaInput& input) {
  std::vector<std::string> argv{"ffprobe"};
  argv.insert(argv.end(), args.begin(), args.end());
  // After -i, so the name can never be read as an option.
  argv.insert(argv.end(), {"-i", MediaInput::tool_path()});
  auto run = run_and_collect(argv, input.fd.get(), kProbeTimeLimit);
  if (run) run->first.stderr_text = input.named(std::move(run->first.stderr_text));
  return run;
}

Result<std::optional<std::uint64_t>> probe_duration(const MediaInput& input) {
  auto run = run_probe({"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"},
                       input);
  if (!run) return std::optional<std::uint64_t>();
  if (run->first.timed_out) return fail(format_message(kProbeTimedOut, input.path));
  const auto& [output, status] = *run;
  if (!status.success() || !is_valid_utf8(output.stdout_text)) return std::optional<std::uint64_t>();
  const auto seconds = parse_f64(trim(output.stdout_text));
  if (!seconds) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(seconds_to_ms(*seconds));
}

std::optional<std::uint64_t> probe_duration(const std::string& path) {
  auto input = open_media_input(path);
  if (!input) return std::nullopt;
  auto duration = probe_duration(*input);
  return duration ? *duration : std::nullopt;
}

}  // namespace arvelle
