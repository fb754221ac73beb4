// sample_youtube_frames through the real `arvelle --headless` over a local
// HTTP stream (a 60 s 720p clip, 30 frames), beside
//   - the same yt-dlp, ffprobe and ffmpeg command lines run bare, and
//   - one local sampling pass of ffmpeg over the same clip (one ffmpeg per
//     frame against one for all).
// The sides alternate (A B B A ...). Caption reading has its own benchmark.
#include <cmath>

#include "../tests/youtube/local_server.hpp"
#include "bench_support.hpp"

namespace {

using namespace arvelle::bench;

constexpr double kInterval = 2.0;  // 30 frames over 60 s

// Runs a tool and gives its standard output.
std::string output_of(const std::vector<std::string>& argv) {
  LinePeer tool(argv, {});
  return tool.read_line();
}

double bare_tools(const std::string& url, const fs::path& frames_dir) {
  const auto start = Clock::now();
  const std::string address = output_of(
      {"/usr/bin/env", "yt-dlp", "-g", "-f", "bv[height<=720]/b[height<=720]/bv/b", "--no-playlist", "--", url});
  const double duration = std::stod(output_of(
      {"/usr/bin/env", "ffprobe", "-v", "error", "-rw_timeout", "30000000", "-protocol_whitelist", "http,https,tcp,tls",
       "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", "-i", address}));
  size_t frame = 0;
  for (double t = 0; t < duration; t += kInterval, ++frame) {
    char name[32], at[32];
    std::snprintf(name, sizeof name, "frame-%04zu.jpg", frame);
    std::snprintf(at, sizeof at, "%g", t);
    if (!run_quietly({"ffmpeg", "-nostdin", "-y", "-rw_timeout", "30000000", "-protocol_whitelist",
                      "http,https,tcp,tls", "-ss", at, "-i", address, "-frames:v", "1", "-q:v", "2", "-update", "1",
                      (frames_dir / name).string()}))
      throw std::runtime_error("a bare ffmpeg run failed");
  }
  return seconds_since(start);
}

int bench_main() {
  Backend backend;
  const fs::path site = Scratch::dir() / "site";
  fs::create_directories(site);
  make_clip(site / "clip.mp4", "testsrc=size=1280x720:rate=30:duration=60", "sine=duration=60");
  arvelle::test::LocalServer server(site);
  server.release();
  const std::string url = server.url("/clip.mp4");

  const fs::path ours = backend.workspace() / "stream", bare = Scratch::dir() / "bare",
                 local = Scratch::dir() / "local";
  auto clean = [&] {
    for (const auto& d : {ours, bare, local}) fs::remove_all(d);
    fs::create_directories(bare / "frames");
    fs::create_directories(local / "frames");
  };
  const auto sample =
      backend.line("sample_youtube_frames",
                   {{"url", url}, {"outputDir", ours.string()}, {"fileId", "clip"}, {"intervalSecs", kInterval}});
  std::vector<Figure> figures;
  figures.push_back(alternate(
      "sample_youtube_frames, 30 frames (per frame)", pairs(3), [&] { return backend.timed_call(sample); },
      [&] { return bare_tools(url, bare / "frames"); }, clean));
  figures.push_back(alternate(
      "sample_youtube_frames vs one local pass", pairs(3), [&] { return backend.timed_call(sample); },
      [&] {
        const auto start = Clock::now();
        if (!run_quietly({"ffmpeg", "-nostdin", "-y", "-i", (site / "clip.mp4").string(), "-vf", "fps=1/2.000000",
                          "-q:v", "2", "-start_number", "0", (local / "frames" / "frame-%04d.jpg").string()}))
          throw std::runtime_error("the local ffmpeg pass failed");
        return seconds_since(start);
      },
      clean));
  print_figures(
      "arvelle = the command through the headless bridge; peer = the "
      "bare tools per frame, then one local\n"
      "ffmpeg pass over the file.",
      "arvelle", "peer", figures);
  return 0;
}

}  // namespace

int main() { return guarded_main("youtube_bench", bench_main); }
