// The YouTube side of the media toolchain, each next to its bare tools:
//   - the WebVTT cue reader on a 2 MB auto-caption file (goal: 100 MB/s);
//   - sample_youtube_frames over a local HTTP stream, 30 frames, next to
//     the same yt-dlp, ffprobe and ffmpeg command lines run bare, and next
//     to one local sampling pass of ffmpeg over the same clip (one ffmpeg
//     per frame against one for all: compare the times).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../tests/youtube/local_server.hpp"
#include "core/app.hpp"
#include "core/registries.hpp"
#include "media/numbers.hpp"
#include "media/youtube_captions.hpp"
#include "media/youtube_common.hpp"
#include "media/registered_child.hpp"
#include "media/youtube_frames.hpp"
#include "shell/child_process.hpp"

namespace fs = std::filesystem;
using namespace arvelle;

namespace {

class QuietShell : public Shell {
 public:
  void post(std::function<void()> task) override { task(); }
  Window* window(std::string_view) override { return nullptr; }
  [[noreturn]] void exit(int) override { std::abort(); }
  void emit(std::string_view, const OJson&) override {}
};

class TempPaths : public PathResolver {
 public:
  explicit TempPaths(fs::path base) : base_(std::move(base)) {}
  Result<fs::path> app_data_dir() const override { return base_; }
  Result<fs::path> resource_dir() const override { return base_; }
  Result<fs::path> home_dir() const override { return base_; }
  std::optional<fs::path> documents_dir() const override { return base_; }

 private:
  fs::path base_;
};

// A 60 s 720p clip with sound, made once, and a server for it.
struct StreamFixture {
  fs::path dir;
  std::unique_ptr<test::LocalServer> server;
  StreamFixture() {
    char tmpl[] = "/tmp/arvelle-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720:rate=30:duration=60 "
        "-f lavfi -i sine=duration=60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
        (dir / "clip.mp4").string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the clip");
    server = std::make_unique<test::LocalServer>(dir);
    server->release();
  }
  ~StreamFixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string url() const { return server->url("/clip.mp4"); }
};

StreamFixture& stream() {
  static StreamFixture fixture;
  return fixture;
}

constexpr double kInterval = 2.0;  // 30 frames over 60 s

std::string auto_caption_text(size_t bytes) {
  std::string text = "WEBVTT\nKind: captions\nLanguage: en\n\n";
  char timing[128];
  for (unsigned i = 0; text.size() < bytes; ++i) {
    const unsigned ms = i * 1500;
    std::snprintf(timing, sizeof timing, "%02u:%02u:%02u.%03u --> %02u:%02u:%02u.%03u align:start position:0%%\n",
                  ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, (ms + 1500) / 3600000,
                  (ms + 1500) / 60000 % 60, (ms + 1500) / 1000 % 60, (ms + 1500) % 1000);
    text += timing;
    text += "and so the rolling line from before\n";
    text += "we<00:00:01.120><c> go</c><00:00:01.360><c> on</c><00:00:01.600><c> talking</c>\n\n";
  }
  return text;
}

void BM_VttCues_AutoCaptions2MB(benchmark::State& state) {
  const std::string text = auto_caption_text(2 * 1024 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(parse_vtt_cues(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VttCues_AutoCaptions2MB)->Unit(benchmark::kMillisecond);

void BM_SampleYoutubeFrames_Backend(benchmark::State& state) {
  auto& s = stream();
  QuietShell shell;
  TempPaths paths(s.dir);
  App app(shell, paths);
  app.manage(std::make_shared<ProcessRegistry>());
  size_t frames = 0;
  for (auto _ : state) {
    auto r = sample_youtube_frames(app, {s.url(), (s.dir / "backend").string(), kInterval});
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    frames = r->frames.size();
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_SampleYoutubeFrames_Backend)->Unit(benchmark::kMillisecond)->Iterations(2);

bool run_bare(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto r = run_and_collect(argv);
  if (!r || !r->second.success()) return false;
  if (out) *out = r->first.stdout_text;
  return true;
}

void BM_SampleYoutubeFrames_BareTools(benchmark::State& state) {
  auto& s = stream();
  const fs::path frames_dir = s.dir / "bare" / "frames";
  fs::create_directories(frames_dir);
  size_t frames = 0;
  for (auto _ : state) {
    std::string address, duration;
    if (!run_bare({"yt-dlp", "-g", "-f", "bv[height<=720]/b[height<=720]/bv/b", "--no-playlist", "--", s.url()},
                  &address) ||
        !run_bare({"ffprobe", "-v", "error", "-rw_timeout", "30000000", "-protocol_whitelist", "http,https,tcp,tls",
                   "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", "-i",
                   std::string(trim(address))},
                  &duration)) {
      state.SkipWithError("a bare look-up failed");
      return;
    }
    frames = 0;
    for (double t = 0; t < std::stod(duration); t += kInterval, ++frames) {
      char name[32];
      std::snprintf(name, sizeof name, "frame-%04zu.jpg", frames);
      if (!run_bare({"ffmpeg", "-nostdin", "-y", "-rw_timeout", "30000000", "-protocol_whitelist",
                     "http,https,tcp,tls", "-ss", shortest_decimal(t), "-i", std::string(trim(address)), "-frames:v",
                     "1", "-q:v", "2", "-update", "1", (frames_dir / name).string()})) {
        state.SkipWithError("a bare ffmpeg run failed");
        return;
      }
    }
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_SampleYoutubeFrames_BareTools)->Unit(benchmark::kMillisecond)->Iterations(2);

// The local sampling's command line: one ffmpeg for all 30 frames.
void BM_LocalSampleFramesPass_Bare(benchmark::State& state) {
  auto& s = stream();
  const fs::path frames_dir = s.dir / "local" / "frames";
  fs::create_directories(frames_dir);
  for (auto _ : state) {
    if (!run_bare({"ffmpeg", "-nostdin", "-y", "-i", (s.dir / "clip.mp4").string(), "-vf", "fps=1/2.000000", "-q:v",
                   "2", "-start_number", "0", (frames_dir / "frame-%04d.jpg").string()})) {
      state.SkipWithError("the local ffmpeg pass failed");
      return;
    }
  }
}
BENCHMARK(BM_LocalSampleFramesPass_Bare)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
