/*
 * Locates the transcription sidecar under the resource folder, runs its health check or a
 * transcription, and turns its JSON output into records for the page. Both check_whisper and
 * transcribe_audio start it through sidecar_command, so each run has its own process group and
 * ends with the application. transcribe_audio starts and lists the child in SidecarRegistry as one
 * step when a registry exists, reads both pipes to their end, removes the child from the list,
 * then waits and hands standard output to parse_transcription_output. The health check is never
 * listed.
 */
#include "media/transcription.hpp"

#include <memory>
#include <system_error>

#include "core/registries.hpp"
#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/registered_child.hpp"
#include "shell/child_process.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;

// The "{}" holds either the resource folder's own error or the sidecar path that was tried.
constexpr const char* kSidecarNotFound = "Transcription sidecar not found: {}";

// A non-negative JSON integer; a fraction or a minus sign counts as absent.
std::uint64_t u64_member(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing key and a real 0 give the same result, so callers cannot tell them apart.
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  // A value of another type counts as absent, just like a missing key.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

SpawnOptions sidecar_command(const fs::path& program) {
  SpawnOptions options;
  // Only the program's native path; each caller appends its own flags.
  options.argv = {program.native()};
  // Its own group, so that Quit's kill also ends any helper it started.
  options.own_process_group = true;
  // A backend that dies without Quit leaves no run working for nobody.
  options.end_with_parent = true;
  return options;
}

}  // namespace

OJson to_json(const WhisperStatus& status) {
  OJson out = OJson::object();
  out["available"] = status.available;
  out["error"] = status.error ? OJson(*status.error) : OJson(nullptr);
  out["python_version"] = status.python_version ? OJson(*status.python_version) : OJson(nullptr);
  return out;
}

OJson to_json(const TranscriptSegment& segment) {
  OJson out = OJson::object();
  out["start_ms"] = segment.start_ms;
  out["end_ms"] = segment.end_ms;
  out["text"] = segment.text;
  return out;
}

OJson to_json(const TranscriptionResult& result) {
  OJson segments = OJson::array();
  for (const auto& segment : result.segments) segments.push_back(to_json(segment));
  OJson out = OJson::object();
  out["segments"] = std::move(segments);
  out["duration_ms"] = result.duration_ms;
  out["language_code"] = result.language_code;
  out["model"] = result.model;
  return out;
}

Result<fs::path> transcribe_sidecar(const App& app) {
  auto resources = app.paths().resource_dir();
  if (!resources) return fail(format_message(kSidecarNotFound, resources.error()));
  // For example, a resource folder R gives R/sidecars/transcribe/transcribe.
  const fs::path program = *resources / "sidecars" / "transcribe" / "transcribe";
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined reads as not found.
  if (!fs::is_regular_file(program, ec)) return fail(format_message(kSidecarNotFound, utf8_lossy(program.native())));
  return program;
}

WhisperStatus check_whisper(App& app) {
  WhisperStatus status;
  auto program = transcribe_sidecar(app);
  if (!program) {
    status.error = program.error();
    return status;
  }
  SpawnOptions options = sidecar_command(*program);
  options.argv.push_back("--health");
  auto child = ChildProcess::spawn(options);
  if (!child) {
    status.error = format_message("Failed to run transcription sidecar: {}", child.error());
    return status;
  }
  // Collects both pipes and waits without any registry, unlike transcribe_audio.
  auto run = collect_and_wait(*child);
  if (run && run->second.success()) {
    status.available = true;
    return status;
  }
  // When collecting fails, or standard error is only whitespace, the generic text below is used.
  std::string reason = run ? std::string(trim(utf8_lossy(run->first.stderr_text))) : std::string();
  status.error = reason.empty() ? "Transcription sidecar reported an error" : reason;
  return status;
}

Result<TranscriptionResult> parse_transcription_output(const std::string& output, const std::string& model) {
  Json document;
  try {
    document = Json::parse(output);
  } catch (const Json::exception& e) {
    return fail(format_message("Failed to parse transcription output: {}", e.what()));
  }
  // A top level that is not an object is reported the same way as a missing array.
  if (!document.is_object()) return fail("Missing segments array");
  auto segments = document.find("segments");
  if (segments == document.end() || !segments->is_array()) return fail("Missing segments array");

  TranscriptionResult result;
  for (const Json& element : *segments) {
    TranscriptSegment segment;
    // An element that is not an object still adds a segment, with zeros and empty text, so the
    // segment count always equals the array's length.
    if (element.is_object()) {
      segment.start_ms = u64_member(element, "start_ms");
      segment.end_ms = u64_member(element, "end_ms");
      segment.text = string_member(element, "text").value_or("");
    }
    result.segments.push_back(std::move(segment));
  }
  result.duration_ms = u64_member(document, "duration_ms");
  result.language_code = string_member(document, "language_code").value_or("unknown");
  // The model named in the output wins; the requested one is used only when the key is absent or
  // not a string.
  result.model = string_member(document, "model").value_or(model);
  return result;
}

Result<TranscriptionResult> transcribe_audio(App& app, const std::string& audio_path,
                                             const std::optional<std::string>& requested_model) {
  const std::string model = requested_model.value_or(kDefaultTranscriptionModel);
  auto program = transcribe_sidecar(app);
  if (!program) return fail(program.error());

  // Checked before spawning, so a bad audio path fails with the check's own text instead of a
  // sidecar failure.
  if (auto ok = check_media_input(audio_path); !ok) return fail(ok.error());
  SpawnOptions options = sidecar_command(*program);
  options.argv.insert(options.argv.end(), {"--audio-path", audio_path, "--model", model});
  int out_fd = -1, err_fd = -1;
  pid_t pid = -1;
  std::string start_error;
  std::shared_ptr<ChildProcess> child;
  // Started and listed as one step: once the application is ending, no
  // transcription starts.
  const auto start = [&]() -> std::optional<std::shared_ptr<ChildProcess>> {
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
      start_error = spawned.error();
      return std::nullopt;
    }
    // The pipe ends leave the handle before it is shared: Quit only kills it.
    out_fd = spawned->release_stdout();
    err_fd = spawned->release_stderr();
    pid = spawned->pid();
    // Set only on a successful spawn; the test below relies on `child`, which is also set when no
    // registry exists and start's return value is dropped.
    child = std::make_shared<ChildProcess>(std::move(*spawned));
    return child;
  };
  auto* registry = app.state<SidecarRegistry>();
  if (registry) {
    if (!registry->start_listed(start)) return fail(kTranscriptionCancelled);
  } else {
    (void)start();
  }
  if (!child) return fail(format_message("Failed to spawn transcription sidecar: {}", start_error));

  // Both pipes are read to their end before the child is taken or waited for, so a full pipe
  // cannot stall it.
  const CollectedOutput output = collect_output(out_fd, err_fd);

  // Removed before it is waited for, so the child is never reaped while Quit
  // may still send it a kill.
  if (registry && !registry->take(pid)) return fail(kTranscriptionCancelled);
  auto status = child->wait();
  if (!status || !status->success()) {
    // A code appears only for a normal exit; a signal or a failed wait gives "unknown".
    const std::string code = status && status->exited ? std::to_string(status->code) : "unknown";
    return fail(format_message("Transcription failed (exit {}): {}", code, trim(utf8_lossy(output.stderr_text))));
  }
  return parse_transcription_output(output.stdout_text, model);
}

}  // namespace arvelle
