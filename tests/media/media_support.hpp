// Helpers of the media tests: an application handle inside the test process,
// tools put on PATH for one test, media made by ffmpeg's lavfi sources, and
// a headless backend with an isolated home.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/registries.hpp"
#include "shell/child_process.hpp"
#include "support/headless.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {

namespace fs = std::filesystem;

// A shell that records events; nothing in these tests ends the process.
class RecordingShell : public Shell {
 public:
  void post(std::function<void()> task) override { task(); }
  Window* window(std::string_view) override { return nullptr; }
  [[noreturn]] void exit(int) override { std::abort(); }
  void emit(std::string_view name, const OJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(OJson{{"event", name}, {"payload", payload}});
  }
  std::vector<OJson> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<OJson> events_;
};

class FixedPaths : public PathResolver {
 public:
  explicit FixedPaths(fs::path resources) : resources_(std::move(resources)) {}
  Result<fs::path> app_data_dir() const override { return resources_ / "data"; }
  Result<fs::path> resource_dir() const override {
    if (resources_.empty()) return fail("no resource folder in this test");
    return resources_;
  }
  Result<fs::path> home_dir() const override { return resources_; }
  std::optional<fs::path> documents_dir() const override { return std::nullopt; }

 private:
  fs::path resources_;
};

// The application handle with both registries, as `run` registers them.
struct TestApp {
  explicit TestApp(fs::path resources = {}) : paths(std::move(resources)), app(shell, paths) {
    app.manage(std::make_shared<ProcessRegistry>());
    app.manage(std::make_shared<SidecarRegistry>());
  }
  ProcessRegistry& processes() { return *app.state<ProcessRegistry>(); }
  SidecarRegistry& sidecars() { return *app.state<SidecarRegistry>(); }

  RecordingShell shell;
  FixedPaths paths;
  App app;
};

// PATH replaced for the life of the guard.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

// Writes an executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A folder holding links to the named programs of the system PATH, and
// nothing else.
inline fs::path tool_dir(const fs::path& dir, const std::vector<std::string>& tools) {
  fs::create_directories(dir);
  for (const auto& tool : tools) {
    for (const char* base : {"/usr/bin/", "/bin/"}) {
      if (fs::exists(std::string(base) + tool)) {
        fs::create_symlink(std::string(base) + tool, dir / tool);
        break;
      }
    }
  }
  return dir;
}

// Runs ffmpeg quietly with these arguments; throws when it fails.
inline void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_and_collect(argv);
  if (!run || !run->second.success())
    throw std::runtime_error("ffmpeg could not make a fixture: " + (run ? run->first.stderr_text : run.error()));
}

// A clip of testsrc video (160x120, 10 fps) with a 440 Hz tone unless silent.
inline fs::path make_clip(const fs::path& path, int seconds, bool with_audio = true,
                          const std::string& size = "160x120") {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10:duration=" + d};
  if (with_audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d});
  args.insert(args.end(), {"-c:v", "mpeg4"});
  if (with_audio) args.insert(args.end(), {"-c:a", "aac", "-ac", "2"});
  args.push_back(path.string());
  ffmpeg(args);
  return path;
}

// A long run's input: a WAV file of 2^40 bytes of silence (48 kHz stereo,
// some 66 days), all but its header a hole of a sparse file, so that it
// takes no room on the disk. A run of ffmpeg over it goes on until it is
// ended; the extraction's output grows by some tens of megabytes a second.
inline fs::path endless_input(const fs::path& path) {
  constexpr std::uint64_t kData = std::uint64_t{1} << 40;
  std::string header;
  const auto put = [&header](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  // RF64: the sizes of a WAV file past 4 GiB are in the ds64 chunk.
  header += "RF64";
  put(0xffffffff, 4);
  header += "WAVEds64";
  put(28, 4);
  put(kData + 72, 8);  // the RIFF size: the whole file less its first 8 bytes
  put(kData, 8);       // the data chunk
  put(kData / 4, 8);   // sample frames
  put(0, 4);
  header += "fmt ";
  put(16, 4);
  put(1, 2);           // PCM
  put(2, 2);           // channels
  put(48000, 4);       // sample rate
  put(48000 * 4, 4);   // bytes a second
  put(4, 2);           // bytes a frame
  put(16, 2);          // bits a sample
  header += "data";
  put(0xffffffff, 4);
  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.close();
  if (!out) throw std::runtime_error("the endless input could not be written");
  fs::resize_file(path, header.size() + kData);
  return path;
}

// ffprobe's JSON about one file's streams and format.
inline Json probe(const fs::path& path) {
  auto run = run_and_collect({"ffprobe", "-v", "error", "-show_entries",
                              "format=duration:stream=codec_type,codec_name,sample_rate,channels,width,height",
                              "-of", "json", "-i", path.string()});
  if (!run || !run->second.success()) throw std::runtime_error("ffprobe failed on " + path.string());
  return Json::parse(run->first.stdout_text);
}

// A headless backend whose home, data and resource folders are temporary.
struct HeadlessHome {
  TempDir dir;
  fs::path resources = dir / "resources";

  HeadlessHome() { fs::create_directories(resources / "sidecars" / "yt-dlp"); }

  HeadlessOptions options(std::map<std::string, std::string> extra = {}) const {
    HeadlessOptions o;
    o.env = {{"HOME", (dir / "home").string()},
             {"XDG_DATA_HOME", (dir / "data").string()},
             {"XDG_CONFIG_HOME", (dir / "config").string()},
             {"XDG_DOCUMENTS_DIR", (dir / "documents").string()},
             {"ARVELLE_RESOURCE_DIR", resources.string()}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
};

// Process ids of the direct children of `parent` whose name is `comm`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string command = text.substr(open + 1, close - open - 1);
    // After ") S ": the parent's id.
    const long ppid = std::strtol(text.c_str() + close + 4, nullptr, 10);
    if (ppid == parent && command == comm) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace arvelle::test
