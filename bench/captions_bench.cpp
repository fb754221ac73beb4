// Caption reading at 1, 10, 50 and 100 MB of auto-generated WebVTT:
//   - the cue reader in a fresh process (as the backend meets a file),
//     beside a bare pass over the same lines in a fresh process (each line
//     found and looked at for its "-->"), the floor of any line reader;
//     goal: the reader at 300 MB/s or more at every size;
//   - fetch_youtube_captions through the real `arvelle --headless` beside
//     yt-dlp alone with the same command line on the same local page (a
//     <track> of that size); goal: at most 0.5 s added per 100 MB, the same
//     cost per MB at every size. yt-dlp's own time varies from run to run
//     by more than what the command adds to a small file, so the command's
//     own part is given as well: its whole time less that of the yt-dlp run
//     inside it, timed by a wrapper the backend finds first on its PATH.
//     Beside it, the backend's resident memory once the answer has gone
//     (the lowest within two seconds after it) and when idle before the
//     first fetch.
// ARVELLE_BENCH_SIZES_MB="1 10" picks sizes; ARVELLE_BENCH_PAIRS scales the
// number of pairs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../tests/youtube/local_server.hpp"
#include "bench_support.hpp"
#include "core/file_io.hpp"
#include "media/youtube_captions.hpp"

namespace {

using namespace arvelle;
using namespace arvelle::bench;

// Rolling, word-timed cues as YouTube writes them.
std::string auto_caption_text(size_t bytes) {
  std::string text = "WEBVTT\nKind: captions\nLanguage: en\n\n";
  text.reserve(bytes + 256);
  char timing[160];
  for (unsigned i = 0; text.size() < bytes; ++i) {
    const unsigned ms = i * 1500, to = ms + 1500;
    std::snprintf(timing, sizeof timing,
                  "%02u:%02u:%02u.%03u --> %02u:%02u:%02u.%03u align:start "
                  "position:0%%\n",
                  ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, to / 3600000, to / 60000 % 60,
                  to / 1000 % 60, to % 1000);
    text += timing;
    text += "and so the rolling line from before\n";
    text +=
        "we<00:00:01.120><c> go</c><00:00:01.360><c> "
        "on</c><00:00:01.600><c> talking</c>\n\n";
  }
  return text;
}

// The child side of the reader figure: reads the file, then times one pass.
int child_main(const char* mode, const char* file) {
  auto text = read_file_bytes(file);
  if (!text) return 2;
  const auto start = Clock::now();
  size_t seen = 0;
  if (std::strcmp(mode, "--read") == 0) {
    seen = parse_vtt_cues(*text).size();
  } else {
    const std::string_view all(*text);
    for (size_t pos = 0; pos < all.size();) {
      const auto* feed = static_cast<const char*>(std::memchr(all.data() + pos, '\n', all.size() - pos));
      const size_t end = feed ? static_cast<size_t>(feed - all.data()) : all.size();
      if (all.substr(pos, end - pos).find("-->") != std::string_view::npos) ++seen;
      pos = end + 1;
    }
  }
  std::printf("%.9f %zu\n", seconds_since(start), seen);
  return 0;
}

double child_run(const std::string& mode, const fs::path& file) {
  LinePeer child({"/proc/self/exe", mode, file.string()}, {});
  std::istringstream answer(child.read_line());
  double seconds = 0;
  size_t seen = 0;
  answer >> seconds >> seen;
  if (seen == 0) throw std::runtime_error("the reader found nothing in " + file.string());
  return seconds;
}

std::vector<int> sizes_mb() {
  std::vector<int> sizes;
  if (const char* env = std::getenv("ARVELLE_BENCH_SIZES_MB")) {
    std::istringstream in(env);
    for (int mb; in >> mb;) sizes.push_back(mb);
  }
  if (sizes.empty()) sizes = {1, 10, 50, 100};
  return sizes;
}

// The time added, as the median of the pairs' differences (the two runs of
// a pair meet the machine in the same state), and the command's own part.
std::string per_mb_note(const Figure& f, const std::vector<double>& own_parts, int mb) {
  std::vector<double> differences;
  for (size_t i = 0; i < f.program.size() && i < f.peer.size(); ++i) differences.push_back(f.program[i] - f.peer[i]);
  const double added = median(differences), own = median(own_parts);
  char note[160];
  std::snprintf(note, sizeof note, "added %.3f s = %.3f s per 100 MB; own part %.3f s = %.3f s per 100 MB", added,
                added * 100.0 / mb, own, own * 100.0 / mb);
  return note;
}

// The resident memory of a process once an answer has gone: what is given
// back after it may take a moment, so the lowest of the next two seconds.
double settled_resident_mib(pid_t pid) {
  double lowest = resident_mib(pid);
  for (int i = 0; i < 200; ++i) {
    ::usleep(10000);
    lowest = std::min(lowest, resident_mib(pid));
  }
  return lowest;
}

// A yt-dlp that notes when the real one starts and ends (nanoseconds of
// the system clock, one line each) and passes its exit status on.
class TimedYtdlp {
 public:
  explicit TimedYtdlp(const fs::path& dir) : dir_(dir), log_(dir / "runs.log") {
    fs::create_directories(dir_);
    const std::string real = output_of({"/bin/sh", "-c", "command -v yt-dlp"});
    if (real.empty()) throw std::runtime_error("no yt-dlp on PATH");
    write_text(dir_ / "yt-dlp", "#!/bin/sh\ndate +%s%N >> '" + log_.string() + "'\n'" + real +
                                    "' \"$@\"\nstatus=$?\ndate +%s%N >> '" + log_.string() + "'\nexit $status\n");
    fs::permissions(dir_ / "yt-dlp", fs::perms::owner_all);
  }
  // PATH for the backend, the wrapper first.
  std::string path() const { return dir_.string() + ":" + std::getenv("PATH"); }
  // The length of the last run, in seconds.
  double last_run() const {
    std::ifstream in(log_);
    std::vector<long long> marks;
    for (long long t; in >> t;) marks.push_back(t);
    if (marks.size() < 2 || marks.size() % 2 != 0) throw std::runtime_error("the yt-dlp wrapper left no run");
    return static_cast<double>(marks.back() - marks[marks.size() - 2]) / 1e9;
  }

 private:
  static std::string output_of(const std::vector<std::string>& argv) {
    LinePeer tool(argv, {});
    return tool.read_line();
  }
  fs::path dir_, log_;
};

int bench_main() {
  const fs::path root = Scratch::dir();
  const fs::path site = root / "site";
  fs::create_directories(site);
  make_clip(site / "clip.mp4", "testsrc=size=160x120:rate=5:duration=2");
  const auto sizes = sizes_mb();
  for (const int mb : sizes) {
    const std::string n = std::to_string(mb);
    write_text(site / ("cap-" + n + ".vtt"), auto_caption_text(static_cast<size_t>(mb) << 20));
    write_text(site / ("page-" + n + ".html"), "<!DOCTYPE html><html><head><title>Captions " + n +
                                                   " MB</title></head><body><video controls><source "
                                                   "src=\"clip.mp4\" type=\"video/mp4\">"
                                                   "<track kind=\"captions\" src=\"cap-" +
                                                   n +
                                                   ".vtt\" srclang=\"en\" label=\"English\"></video>"
                                                   "</body></html>\n");
  }

  std::vector<Figure> readers, fetches;
  for (const int mb : sizes) {
    const fs::path file = site / ("cap-" + std::to_string(mb) + ".vtt");
    Figure f = alternate(
        "cue reader, fresh process, " + std::to_string(mb) + " MB", pairs(mb >= 50 ? 5 : 9),
        [&] { return child_run("--read", file); }, [&] { return child_run("--scan", file); });
    char note[64];
    std::snprintf(note, sizeof note, "reader %.0f MB/s", mb / median(f.program) * 1.048576);
    f.note = note;
    readers.push_back(std::move(f));
  }

  test::LocalServer server(site);
  server.release();
  TimedYtdlp timed_ytdlp(root / "timed-yt-dlp");
  Backend backend({{"PATH", timed_ytdlp.path()}});
  backend.call(backend.line("get_app_data_dir", nlohmann::json::object()));
  const double idle_mib = resident_mib(backend.pid());
  const fs::path ours = backend.workspace() / "captions", bare = root / "bare";
  for (const int mb : sizes) {
    const std::string url = server.url("/page-" + std::to_string(mb) + ".html");
    const std::string line =
        backend.line("fetch_youtube_captions", {{"url", url}, {"outputDir", ours.string()}, {"fileId", "clip"}});
    const std::vector<std::string> ytdlp = {"yt-dlp",
                                            "--write-auto-subs",
                                            "--write-subs",
                                            "--sub-format",
                                            "vtt",
                                            "--skip-download",
                                            "--no-playlist",
                                            "-o",
                                            (bare / "clip").string(),
                                            "--",
                                            url};
    std::vector<double> own_parts, resident_after;
    Figure f = alternate(
        "fetch_youtube_captions " + std::to_string(mb) + " MB", pairs(mb >= 50 ? 5 : 7),
        [&] {
          const double seconds = backend.timed_call(line);
          own_parts.push_back(seconds - timed_ytdlp.last_run());
          resident_after.push_back(settled_resident_mib(backend.pid()));
          return seconds;
        },
        [&] {
          const auto start = Clock::now();
          if (!run_quietly(ytdlp)) throw std::runtime_error("yt-dlp failed on " + url);
          return seconds_since(start);
        },
        [&] {
          fs::remove_all(ours);
          fs::remove_all(bare);
        });
    char resident[96];
    std::snprintf(resident, sizeof resident, "; resident after the answer %.0f MB (idle %.0f MB)",
                  median(resident_after), idle_mib);
    f.note = per_mb_note(f, own_parts, mb) + resident;
    fetches.push_back(std::move(f));
  }
  readers.insert(readers.end(), fetches.begin(), fetches.end());
  print_figures(
      "Cue reader: arvelle = parse_vtt_cues, peer = a bare line pass.\n"
      "fetch_youtube_captions: arvelle = the command through the headless "
      "bridge, peer = yt-dlp alone.",
      "arvelle", "peer", readers);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return child_main(argv[1], argv[2]);
  return guarded_main("captions_bench", bench_main);
}
