// What the YouTube tests share: lavfi-made media and pages for the local
// server, an isolated environment for the headless backend, fake tools put
// first on PATH, an in-process application for the cancellation tests, and
// a look at which processes are left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {

// Made once per test program with ffmpeg's lavfi sources:
//   clip.mp4     25 s, 160x120, with a sine tone
//   sub.vtt      two English cues
//   page.html    <video><source src="clip.mp4"><track src="sub.vtt"></video>
const std::filesystem::path& media_dir();

// HOME and the XDG folders inside `home`; `first_on_path` (when given) in
// front of the inherited PATH.
HeadlessOptions isolated(const TempDir& home, const std::filesystem::path& first_on_path = {});

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// The arguments a fake tool was started with, one per line of `file`.
std::vector<std::string> recorded_args(const std::filesystem::path& file);

// Events the in-process application sent.
struct SentEvent {
  std::string name;
  OJson payload;
};

class RecordingShell : public Shell {
 public:
  void post(std::function<void()> task) override { task(); }
  Window* window(std::string_view) override { return nullptr; }
  [[noreturn]] void exit(int) override { std::abort(); }
  void emit(std::string_view name, const OJson& payload) override;
  std::vector<SentEvent> events();

 private:
  std::mutex mutex_;
  std::vector<SentEvent> events_;
};

class FixedPaths : public PathResolver {
 public:
  explicit FixedPaths(std::filesystem::path base) : base_(std::move(base)) {}
  Result<std::filesystem::path> app_data_dir() const override { return base_ / "data"; }
  Result<std::filesystem::path> resource_dir() const override { return base_ / "resources"; }
  Result<std::filesystem::path> home_dir() const override { return base_; }
  std::optional<std::filesystem::path> documents_dir() const override { return base_ / "Documents"; }

 private:
  std::filesystem::path base_;
};

// The application as the backend builds it, with its ProcessRegistry.
struct InProcessApp {
  explicit InProcessApp(const std::filesystem::path& base);
  RecordingShell shell;
  FixedPaths paths;
  App app;
};

// Processes of a process group that still exist (zombies count as gone).
std::vector<pid_t> live_group_members(pid_t pgid);
// Direct children of a process that still exist.
std::vector<pid_t> live_children(pid_t parent);

}  // namespace arvelle::test
