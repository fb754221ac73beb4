// The ffmpeg commands of the backend beside the same ffmpeg command lines run
// bare, on a 60 s 720p clip. Goal: the backend at most 1.05 x the bare run
// (the bare side includes the same ffprobe probes the backend makes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/app.hpp"
#include "core/registries.hpp"
#include "media/frames.hpp"
#include "media/registered_child.hpp"
#include "media/transcode.hpp"
#include "shell/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace arvelle;

class QuietShell : public Shell {
 public:
  void post(std::function<void()> task) override { task(); }
  Window* window(std::string_view) override { return nullptr; }
  [[noreturn]] void exit(int) override { std::abort(); }
  void emit(std::string_view, const OJson& payload) override { benchmark::DoNotOptimize(payload.size()); }
};

class NoPaths : public PathResolver {
 public:
  Result<fs::path> app_data_dir() const override { return fail("none"); }
  Result<fs::path> resource_dir() const override { return fail("none"); }
  Result<fs::path> home_dir() const override { return fail("none"); }
  std::optional<fs::path> documents_dir() const override { return std::nullopt; }
};

struct Fixture {
  Fixture() : app(shell, paths) {
    app.manage(std::make_shared<ProcessRegistry>());
    char tmpl[] = "/tmp/arvelle-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    clip = (dir / "clip.mp4").string();
    auto made = run_and_collect({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=size=1280x720:rate=30:duration=60", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-c:a", "aac", clip});
    if (!made || !made->second.success()) throw std::runtime_error("cannot make the clip");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  QuietShell shell;
  NoPaths paths;
  App app;
  fs::path dir;
  std::string clip;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void bare(benchmark::State& state, const std::vector<std::string>& argv) {
  auto run = run_and_collect(argv);
  if (!run || !run->second.success()) state.SkipWithError("bare ffmpeg failed");
}

void BM_ExtractAudio_Backend(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto result = extract_audio(f.app, f.clip, (f.dir / "backend").string(), "clip");
    if (!result) state.SkipWithError(result.error().c_str());
  }
}

void BM_ExtractAudio_Bare(benchmark::State& state) {
  auto& f = fixture();
  fs::create_directories(f.dir / "bare");
  const std::string out = (f.dir / "bare" / "clip_audio.wav").string();
  for (auto _ : state) {
    bare(state, {"ffmpeg", "-nostdin", "-y", "-i", f.clip, "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1",
                 out});
    benchmark::DoNotOptimize(probe_duration(out));
  }
}

void BM_TranscodeVideo_Backend(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto result = transcode_video(f.app, f.clip, (f.dir / "backend").string(), "clip", "bench");
    if (!result) state.SkipWithError(result.error().c_str());
  }
}

void BM_TranscodeVideo_Bare(benchmark::State& state) {
  auto& f = fixture();
  fs::create_directories(f.dir / "bare");
  const std::string out = (f.dir / "bare" / "clip-playback-video.mp4").string();
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe_duration(f.clip));
    bare(state, {"ffmpeg", "-nostdin", "-y", "-i", f.clip, "-c:v", "libx264", "-threads", "4", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", out});
    benchmark::DoNotOptimize(probe_duration(out));
  }
}

void BM_SampleFrames_Backend(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto result = sample_frames(f.app, f.clip, (f.dir / "backend").string(), 10);
    if (!result || result->frames.size() != 6) state.SkipWithError("sampling failed");
  }
}

void BM_SampleFrames_Bare(benchmark::State& state) {
  auto& f = fixture();
  fs::create_directories(f.dir / "bare" / "frames");
  const std::string pattern = (f.dir / "bare" / "frames" / "frame-%04d.jpg").string();
  for (auto _ : state) {
    bare(state, {"ffmpeg", "-nostdin", "-y", "-i", f.clip, "-vf", "fps=1/10.000000", "-q:v", "2", "-frames:v",
                 "100000", "-start_number", "0", pattern});
  }
}

BENCHMARK(BM_ExtractAudio_Backend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExtractAudio_Bare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TranscodeVideo_Backend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_TranscodeVideo_Bare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SampleFrames_Backend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SampleFrames_Bare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
