// The ffmpeg commands through the real `arvelle --headless`, as the page
// calls them, beside the same ffmpeg command lines run bare (with the same
// ffprobe probes the backend makes), on a 60 s 720p clip. The two sides
// alternate (A B B A ...). Goal: the backend at most 1.05 x the bare run.
#include "bench_support.hpp"

namespace {

using namespace arvelle::bench;

// Runs each command line in turn and times them all together; the first one that fails throws with
// its program's name.
double timed_tools(const std::vector<std::vector<std::string>>& runs) {
  const auto start = Clock::now();
  for (const auto& argv : runs)
    if (!run_quietly(argv)) throw std::runtime_error(argv[0] + " failed");
  return seconds_since(start);
}

// Asks ffprobe for the file's duration alone, printed as a bare number.
std::vector<std::string> probe(const std::string& path) {
  return {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
          path};
}

int bench_main() {
  Backend backend;
  const fs::path dir = Scratch::dir() / "media";
  fs::create_directories(dir);
  const std::string clip = (dir / "clip.mp4").string();
  // A 60 s 1280x720 test pattern at 30 fps with a 440 Hz tone, made once and used by every figure.
  make_clip(clip, "testsrc2=size=1280x720:rate=30:duration=60", "sine=frequency=440:sample_rate=48000:duration=60");
  const fs::path ours = backend.workspace() / "out", bare = dir / "bare";
  fs::create_directories(bare / "frames");
  // Empties the backend's output and the bare frames folder between runs; frames is re-created
  // because the bare sample_frames run writes its numbered images into it.
  auto clean = [&] {
    fs::remove_all(ours);
    fs::remove_all(bare / "frames");
    fs::create_directories(bare / "frames");
  };
  std::vector<Figure> figures;

  const std::string wav = (bare / "clip_audio.wav").string();
  // The command line is built once and sent again on every timed call.
  const auto extract =
      backend.line("extract_audio", {{"filePath", clip}, {"outputDir", ours.string()}, {"fileId", "clip"}});
  figures.push_back(alternate(
      "extract_audio, 60 s 720p", pairs(7), [&] { return backend.timed_call(extract); },
      [&] {
        // The bare side extracts 16 kHz mono 16-bit PCM, then probes the WAV.
        return timed_tools(
            {{"ffmpeg", "-nostdin", "-y", "-i", clip, "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", wav},
             probe(wav)});
      },
      clean));

  const std::string mp4 = (bare / "clip-playback-video.mp4").string();
  const auto transcode = backend.line(
      "transcode_video", {{"filePath", clip}, {"outputDir", ours.string()}, {"fileId", "clip"}, {"progressId", "b"}});
  figures.push_back(alternate(
      "transcode_video, 60 s 720p", pairs(3), [&] { return backend.timed_call(transcode); },
      [&] {
        // Probes the source, transcodes with four x264 threads and progress on stdout, then probes
        // the result.
        return timed_tools({probe(clip),
                            {"ffmpeg",   "-nostdin",  "-y",         "-i",        clip,     "-c:v",     "libx264",
                             "-threads", "4",         "-pix_fmt",   "yuv420p",   "-c:a",   "aac",      "-b:a",
                             "128k",     "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", mp4},
                            probe(mp4)});
      },
      clean));

  const std::string pattern = (bare / "frames" / "frame-%04d.jpg").string();
  const auto sample = backend.line(
      "sample_frames", {{"filePath", clip}, {"outputDir", ours.string()}, {"fileId", "clip"}, {"intervalSecs", 10}});
  figures.push_back(alternate(
      "sample_frames every 10 s, 60 s 720p", pairs(7), [&] { return backend.timed_call(sample); },
      [&] {
        // fps=1/10 takes one frame per 10 s to match intervalSecs, with files numbered from 0.
        return timed_tools({{"ffmpeg", "-nostdin", "-y", "-i", clip, "-vf", "fps=1/10.000000", "-q:v", "2",
                             "-start_number", "0", pattern}});
      },
      clean));

  print_figures(
      "arvelle = the command through the headless bridge; peer = the "
      "same ffmpeg/ffprobe runs, bare.",
      "arvelle", "bare ffmpeg", figures);
  return 0;
}

}  // namespace

int main() { return guarded_main("media_bench", bench_main); }
