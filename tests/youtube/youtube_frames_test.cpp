// sample_youtube_frames: the stream address from yt-dlp, its duration from
// ffprobe, one ffmpeg run per frame, against the local server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "core/registries.hpp"
#include "fixtures.hpp"
#include "local_server.hpp"
#include "youtube_fixture.hpp"
#include "media/youtube_frames.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real tool of that name on the inherited PATH.
std::string real_tool(const std::string& name) {
  // Walks PATH split on ':' and returns the first entry that is executable, or the bare name if
  // none is. For "/a:/b" it tries /a/<name> then /b/<name>; because the loop runs while start <=
  // size, a trailing colon also tries an empty segment, which gives the relative path <name>. An
  // absolute path lets a wrapper script exec the real tool without a PATH lookup.
  std::string path = std::getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

class YoutubeFrames : public YoutubeTest {
 protected:
  // The same folder fake_ytdlp writes to, so fakes of yt-dlp, ffprobe and ffmpeg sit side by side.
  fs::path bin = work / "bin";

  // A fake tool that records its arguments in work/<name>.args, then runs `body`.
  void fake(const std::string& name, const std::string& body) {
    // The `>` redirect truncates, so <name>.args holds only the arguments of the latest run of
    // that tool.
    write_script(bin / name, "printf '%s\\n' \"$@\" > '" + (work / (name + ".args")).string() + "'\n" + body);
  }
  Json sample(Headless& h, const std::string& url, const fs::path& out, double interval) {
    return h.call("sample_youtube_frames",
                  {{"url", url}, {"outputDir", out.string()}, {"fileId", "ignored"}, {"intervalSecs", interval}});
  }
};

// No fakes here: the real tools read the local server. An interval of 10 gives timestamps of index
// × 10 × 1000 ms, and the "%03d" in the folder name checks that the path is used literally.
TEST_F(YoutubeFrames, ThreeFramesOfARealStreamIntoAFolderWithPercentSigns) {
  Headless h(isolated(home));
  const fs::path out = work / "shots%03d";
  const Json r = ok_of(sample(h, server.url("/page.html"), out, 10));
  const fs::path frames = out / "frames";
  // Frames go to <out>/frames and are named with a four-digit, zero-padded index.
  EXPECT_EQ(r, Json::parse(R"({"frames": [
    {"index": 0, "path": ")" + (frames / "frame-0000.jpg").string() + R"(", "timestamp_ms": 0},
    {"index": 1, "path": ")" + (frames / "frame-0001.jpg").string() + R"(", "timestamp_ms": 10000},
    {"index": 2, "path": ")" + (frames / "frame-0002.jpg").string() + R"(", "timestamp_ms": 20000}]})"));
  // Each frame must be a real JPEG, which begins with the bytes FF D8.
  for (int k = 0; k < 3; ++k) {
    const std::string jpeg = read_file(frames / ("frame-000" + std::to_string(k) + ".jpg"));
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");
  }
  // The folder is the only entry in work, so no copy with "%03d" expanded was made beside it.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(work.path())) top.push_back(e.path().filename());
  EXPECT_EQ(top, (std::vector<std::string>{"shots%03d"}));
}

TEST_F(YoutubeFrames, AnInvalidIntervalIsRefusedAfterTheOutputFolderIsMade) {
  Headless h(isolated(home));
  // -0.0 is equal to 0.0 but has a sign, so it is tried as a third case. Each refusal happens
  // after outputDir exists but before frames is made.
  for (const double interval : {0.0, -1.0, -0.0}) {
    const fs::path out = work / ("o" + std::to_string(interval));
    EXPECT_EQ(error_of(sample(h, "https://www.youtube.com/watch?v=x", out, interval)),
              "interval_secs must be a positive, finite number");
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_FALSE(fs::exists(out / "frames"));
  }
  // JSON has no infinity or not-a-number; the function sees them all the same.
  InProcessApp a(work.path());
  for (const double interval : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto r = sample_youtube_frames(a.app, {"u", (work / "inproc").string(), interval});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "interval_secs must be a positive, finite number");
  }
  EXPECT_FALSE(fs::exists(work / "inproc" / "frames"));
}

TEST_F(YoutubeFrames, StreamAddressLookups) {
  const std::string stream = server.url("/clip.mp4");
  struct Case {
    const char* name;
    std::string ytdlp;
    std::string error;  // empty: two frames at interval 20
  };
  const Case cases[] = {
      {"an empty line, then the address with trailing spaces", "printf '\\n  " + stream + "   \\n'\n", ""},
      {"a local file is no stream", "echo 'file:///etc/passwd'\n", "Stream URL is not http or https: file:///etc/passwd"},
      {"another protocol", "echo 'concat:/etc/passwd|/etc/group'\n",
       "Stream URL is not http or https: concat:/etc/passwd|/etc/group"},
      {"no address", "printf '\\n   \\n'\n", "yt-dlp returned no stream URL"},
      {"yt-dlp fails", "printf '  ERROR: unavailable \\n' >&2; exit 1\n",
       "yt-dlp failed to resolve stream URL: ERROR: unavailable"},
  };
  for (const auto& c : cases) {
    fake("yt-dlp", c.ytdlp);
    Headless h(isolated(home, bin));
    // Each case gets its own output folder, named by its index in the array.
    const fs::path out = work / "out" / std::to_string(&c - cases);
    // The leading '-' checks that the address comes after "--", so yt-dlp reads it as an address
    // and not as an option.
    const std::string url = "-https://www.youtube.com/watch?v=x";
    const Json reply = sample(h, url, out, 20);
    // Success case: the empty first line and the padding around the address are skipped, and
    // interval 20 yields frames at 0 and 20 s.
    if (c.error.empty()) {
      EXPECT_EQ(ok_of(reply)["frames"].size(), 2u) << c.name;
    } else {
      EXPECT_EQ(error_of(reply), c.error) << c.name;
      // On a lookup failure, frames already exists but is empty, so the folder is made before
      // yt-dlp runs.
      EXPECT_TRUE(fs::is_empty(out / "frames")) << c.name;
    }
    // Every case, failing or not, runs the same command: -g prints the stream address, the format
    // is capped at 720p with fallbacks, and the address follows "--".
    EXPECT_EQ(recorded_args(work / "yt-dlp.args"),
              (std::vector<std::string>{"-g", "-f", "bv[height<=720]/b[height<=720]/bv/b", "--no-playlist", "--", url}))
        << c.name;
  }
}

TEST_F(YoutubeFrames, StreamDurations) {
  const std::string stream = server.url("/clip.mp4");
  // Every case resolves to the local clip, so only the ffprobe output changes.
  fake("yt-dlp", "echo '" + stream + "'\n");
  struct Case {
    std::string ffprobe;
    std::string error;
  };
  const Case cases[] = {
      {"echo 'N/A'\n", "Failed to parse stream duration: invalid float literal"},
      {"echo ''\n", "Failed to parse stream duration: cannot parse float from empty string"},
      {"echo 0\n", "Invalid stream duration: 0"},
      {"echo -2.5\n", "Invalid stream duration: -2.5"},
      {"echo inf\n", "Invalid stream duration: inf"},
      {"echo ' stream gone ' >&2; exit 1\n", "ffprobe failed to read stream duration: stream gone"},
  };
  for (const auto& c : cases) {
    fake("ffprobe", c.ffprobe);
    Headless h(isolated(home, bin));
    // The error is either a parser message for unreadable text, the rejected value for zero,
    // negative or infinite durations, or ffprobe's trimmed stderr.
    EXPECT_EQ(error_of(sample(h, "u", work / "o", 10)), c.error);
  }
  // Only the last case's arguments remain, because of the overwrite. In ffmpeg tools -rw_timeout
  // is in microseconds, so 30000000 means 30 s.
  EXPECT_EQ(recorded_args(work / "ffprobe.args"),
            (std::vector<std::string>{"-v", "error", "-rw_timeout", "30000000", "-protocol_whitelist",
                                      "http,https,tcp,tls", "-show_entries", "format=duration", "-of",
                                      "default=noprint_wrappers=1:nokey=1", "-i", stream}));
}

TEST_F(YoutubeFrames, TheThirdOfFiveFramesFailing) {
  const std::string stream = server.url("/clip.mp4");
  fake("yt-dlp", "echo '" + stream + "'\n");
  // The real ffmpeg, except that the third run fails.
  fake("ffmpeg", "n=$(cat '" + (work / "count").string() + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                     (work / "count").string() + "'\nif [ $n -eq 3 ]; then echo 'bad frame' >&2; exit 1; fi\nexec '" +
                     real_tool("ffmpeg") + "' \"$@\"\n");
  // work/count persists between runs, so it numbers each ffmpeg call. Runs 1, 2, 4 and 5 would
  // exec the real ffmpeg.
  Headless h(isolated(home, bin));
  const fs::path out = work / "o";
  // The error carries the exit status and the trimmed stderr of the failing run.
  EXPECT_EQ(error_of(sample(h, "u", out, 5)), "ffmpeg failed (exit status: 1): bad frame");
  EXPECT_TRUE(fs::exists(out / "frames" / "frame-0000.jpg"));
  EXPECT_TRUE(fs::exists(out / "frames" / "frame-0001.jpg"));
  EXPECT_FALSE(fs::exists(out / "frames" / "frame-0002.jpg"));
  // A count of 3 shows that sampling stopped at the first failure.
  EXPECT_EQ(read_file(work / "count"), "3\n");  // no run after the failing one
  // The third run's command line: no terminal input, web protocols only,
  // the address after -i, the image a plain name.
  EXPECT_EQ(recorded_args(work / "ffmpeg.args"),
            (std::vector<std::string>{"-nostdin", "-y", "-rw_timeout", "30000000", "-protocol_whitelist",
                                      "http,https,tcp,tls", "-ss", "10", "-i", stream, "-frames:v", "1", "-q:v", "2",
                                      "-update", "1", (out / "frames" / "frame-0002.jpg").string()}));
}

TEST_F(YoutubeFrames, AFrameRunTakenByQuitAnswersItsCancellation) {
  // ffmpeg that never ends and leaves a child in its group.
  fake("ffmpeg", "sleep 1000 & wait\n");
  // The in-process app inherits this process's environment, so the fake bin is put first on PATH
  // until the run has been taken.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  InProcessApp a(work.path());
  auto* registry = a.app.state<ProcessRegistry>();
  // Starts as a failure with its own text, so the error check below tells it apart from a
  // cancellation.
  Result<FrameSampleResult> result = fail("not run");
  std::thread run([&] { result = sample_youtube_frames(a.app, {server.url("/page.html"), (work / "o").string(), 10}); });
  // Polls up to 600 × 50 ms = 30 s for the first ffmpeg to appear in the registry.
  for (int i = 0; i < 600 && registry->size() == 0; ++i) std::this_thread::sleep_for(50ms);
  // take_all empties the registry, as quitting does, and hands the live processes to the test.
  auto taken = registry->take_all();
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(taken.size(), 1u);
  // This pid is then queried as a process group, so the backgrounded sleep is expected to share
  // the ffmpeg's group.
  const pid_t group = taken[0].pid();
  for (auto& child : taken) {
    (void)child.kill();
    (void)child.wait();
  }
  run.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Process cancelled: app shutting down");
  // Waits up to 100 × 50 ms = 5 s for the group, sleep included, to be gone.
  for (int i = 0; i < 100 && !live_group_members(group).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(live_group_members(group).empty());
  EXPECT_EQ(registry->size(), 0u);  // no further frame was started
}

}  // namespace
}  // namespace arvelle::test
