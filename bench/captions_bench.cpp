// Caption reading at 1, 10, 50 and 100 MB of WebVTT of two kinds: the
// rolling, word-timed cues of auto-generated captions, and dense short cues
// (one short word each, four a second), whose records are far larger than
// the file:
//   - the command's cue reading (the file read in blocks) in a fresh
//     process, beside a bare pass over the same file read in the same
//     blocks (each line found and looked at for its "-->"), the floor of any
//     line reader; goal: the reader at 300 MB/s or more at every size;
//   - fetch_youtube_captions through the real `arvelle --headless` beside
//     yt-dlp alone with the same command line on the same local page (a
//     <track> of that size); goal: at most 0.5 s added per 100 MB, the same
//     cost per MB at every size, for both kinds. yt-dlp's own time varies
//     from run to run by more than what the command adds to a small file, so
//     the command's own part is given as well: its whole time less that of
//     the yt-dlp run inside it, timed by a wrapper the backend finds first on
//     its PATH. Beside it, the backend's memory: its peak during the call
//     (goal: at most its idle size plus 1.5 times the file) and its
//     resident size once the answer has gone (the lowest within two seconds
//     after it; goal: within 16 MB of its idle size before the first fetch).
// ARVELLE_BENCH_SIZES_MB="1 10" picks sizes; ARVELLE_BENCH_PAIRS scales the
// number of pairs.
#include <fcntl.h>
#include <unistd.h>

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

// Dense short cues: one short word each, a quarter of a second long.
std::string dense_cue_text(size_t bytes) {
  static const char* const kWords[] = {"so", "we", "go", "on", "and", "then", "it", "is", "a", "yes"};
  std::string text = "WEBVTT\n\n";
  text.reserve(bytes + 256);
  char cue[96];
  for (unsigned i = 0; text.size() < bytes; ++i) {
    const unsigned ms = i * 250, to = ms + 250;
    const int n = std::snprintf(cue, sizeof cue, "%02u:%02u:%02u.%03u --> %02u:%02u:%02u.%03u\n%s\n\n",
                                ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, to / 3600000,
                                to / 60000 % 60, to / 1000 % 60, to % 1000, kWords[i % 10]);
    text.append(cue, static_cast<size_t>(n));
  }
  return text;
}

struct Kind {
  std::string name;  // as the figures name it
  std::string tag;   // in file names
  std::string (*text)(size_t bytes);
};
const Kind kKinds[] = {{"auto captions", "auto", auto_caption_text}, {"dense short cues", "dense", dense_cue_text}};

constexpr size_t kBlock = size_t{1} << 20;

// The child side of the reader figure: times one reading of the file, as
// the command reads it or as a bare line pass over the same blocks.
int child_main(const char* mode, const char* file) {
  auto opened = open_regular_file(AT_FDCWD, file);
  if (!opened) return 2;
  const auto start = Clock::now();
  size_t seen = 0;
  if (std::strcmp(mode, "--read") == 0) {
    if (!walk_vtt_cues(opened->get(), kBlock, [&seen](const CaptionCue&) { ++seen; })) return 2;
  } else {
    std::vector<char> block(kBlock);
    std::string carried;  // a line that goes on into the next block
    const auto line = [&seen](std::string_view l) {
      if (l.find("-->") != std::string_view::npos) ++seen;
    };
    for (;;) {
      const ssize_t n = ::read(opened->get(), block.data(), block.size());
      if (n < 0) return 2;
      if (n == 0) break;
      const std::string_view all(block.data(), static_cast<size_t>(n));
      size_t pos = 0;
      for (;;) {
        const auto* feed = static_cast<const char*>(std::memchr(all.data() + pos, '\n', all.size() - pos));
        if (!feed) break;
        const size_t end = static_cast<size_t>(feed - all.data());
        if (!carried.empty()) {
          carried.append(all.substr(pos, end - pos));
          line(carried);
          carried.clear();
        } else {
          line(all.substr(pos, end - pos));
        }
        pos = end + 1;
      }
      carried.append(all.substr(pos));
    }
    if (!carried.empty()) line(carried);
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

// A figure of /proc/<pid>/status in MiB ("VmHWM", the peak resident size).
double status_mib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string head = std::string(key) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(head)) return std::strtod(line.c_str() + head.size(), nullptr) / 1024.0;
  throw std::runtime_error(std::string("no ") + key + " for process " + std::to_string(pid));
}

// Starts the process's peak resident size afresh from its size now.
void reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  if (!clear.flush()) throw std::runtime_error("cannot reset the peak of process " + std::to_string(pid));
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
  const auto base = [](const Kind& kind, int mb) { return kind.tag + "-" + std::to_string(mb); };
  for (const auto& kind : kKinds) {
    for (const int mb : sizes) {
      const std::string n = base(kind, mb);
      write_text(site / ("cap-" + n + ".vtt"), kind.text(static_cast<size_t>(mb) << 20));
      write_text(site / ("page-" + n + ".html"), "<!DOCTYPE html><html><head><title>Captions " + n +
                                                     "</title></head><body><video controls><source "
                                                     "src=\"clip.mp4\" type=\"video/mp4\">"
                                                     "<track kind=\"captions\" src=\"cap-" +
                                                     n +
                                                     ".vtt\" srclang=\"en\" label=\"English\"></video>"
                                                     "</body></html>\n");
    }
  }

  std::vector<Figure> readers, fetches;
  for (const auto& kind : kKinds) {
    for (const int mb : sizes) {
      const fs::path file = site / ("cap-" + base(kind, mb) + ".vtt");
      Figure f = alternate(
          "cue reader, " + kind.name + ", " + std::to_string(mb) + " MB", pairs(mb >= 50 ? 5 : 9),
          [&] { return child_run("--read", file); }, [&] { return child_run("--scan", file); });
      char note[64];
      std::snprintf(note, sizeof note, "reader %.0f MB/s", mb / median(f.program) * 1.048576);
      f.note = note;
      readers.push_back(std::move(f));
    }
  }

  test::LocalServer server(site);
  server.release();
  TimedYtdlp timed_ytdlp(root / "timed-yt-dlp");
  Backend backend({{"PATH", timed_ytdlp.path()}});
  backend.call(backend.line("get_app_data_dir", nlohmann::json::object()));
  const double idle_mib = resident_mib(backend.pid());
  const fs::path ours = backend.workspace() / "captions", bare = root / "bare";
  for (const auto& kind : kKinds) {
    for (const int mb : sizes) {
      const std::string url = server.url("/page-" + base(kind, mb) + ".html");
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
      std::vector<double> own_parts, peaks, resident_after;
      Figure f = alternate(
          "fetch_youtube_captions, " + kind.name + ", " + std::to_string(mb) + " MB", pairs(mb >= 50 ? 5 : 7),
          [&] {
            reset_peak(backend.pid());
            const double seconds = backend.timed_call(line);
            peaks.push_back(status_mib(backend.pid(), "VmHWM"));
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
      char memory[160];
      std::snprintf(memory, sizeof memory,
                    "; peak %.0f MB = idle + %.2f x the file; resident after the answer %.0f MB (idle %.0f MB)",
                    median(peaks), (median(peaks) - idle_mib) / mb, median(resident_after), idle_mib);
      f.note = per_mb_note(f, own_parts, mb) + memory;
      fetches.push_back(std::move(f));
    }
  }
  readers.insert(readers.end(), fetches.begin(), fetches.end());
  print_figures(
      "Cue reader: arvelle = the command's reading of the file in blocks, peer = a bare line pass over the same "
      "blocks.\n"
      "fetch_youtube_captions: arvelle = the command through the headless bridge, peer = yt-dlp alone.",
      "arvelle", "peer", readers);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return child_main(argv[1], argv[2]);
  return guarded_main("captions_bench", bench_main);
}
