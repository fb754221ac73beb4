// download_youtube_video: a real yt-dlp download from the local server with
// its progress events, fake tools for exact failures, and Quit while the
// download runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/registries.hpp"
#include "fixtures.hpp"
#include "local_server.hpp"
#include "youtube_fixture.hpp"
#include "media/youtube_download.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<Json> progress_events(Headless& h) {
  std::vector<Json> out;
  for (const auto& line : h.lines())
    if (line.contains("event") && line["event"] == "arv://video-progress") out.push_back(line["payload"]);
  return out;
}

// Uses YoutubeTest's home, work folder and local server.
class YoutubeDownload : public YoutubeTest {};

// The file id "My Clip!" appears as "MyClip" in the output name; the file is a byte-for-byte copy
// of the served clip, and its duration comes from probing it.
TEST_F(YoutubeDownload, ARealDownloadReportsProgressAndProbesTheFile) {
  Headless h(isolated(home));
  const fs::path out = work / "media";
  const Json r = ok_of(h.call("download_youtube_video", {{"url", server.url("/clip.mp4")},
                                                         {"outputDir", out.string()},
                                                         {"fileId", "My Clip!"},
                                                         {"progressId", "job-7"}}));
  EXPECT_EQ(r["output_path"], (out / "MyClip-source-video.mp4").string());
  EXPECT_EQ(read_file(out / "MyClip-source-video.mp4"), read_file(media_dir() / "clip.mp4"));
  EXPECT_NEAR(r["duration_ms"].get<double>(), 25000, 200);
  // Debian's yt-dlp prints the progress template on standard output.
  const auto events = progress_events(h);
  ASSERT_FALSE(events.empty());
  // Each progress payload holds exactly id, phase and percent, tagged with the caller's
  // progressId.
  for (const auto& e : events) {
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e["id"], "job-7");
    EXPECT_EQ(e["phase"], "download");
  }
  EXPECT_EQ(events.back()["percent"], 100.0);
}

// Progress lines are read from both standard output and standard error, and "N/A" gives no event.
// The failure text is the fixed prefix plus standard error only, without its final line feed. So
// in the first row it includes the progress lines, and in the second it leaves out standard
// output.
TEST_F(YoutubeDownload, ProgressLinesAndFailureTextFromAFakeTool) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<double> percents;
    std::string error;
  };
  const Case cases[] = {
      {"progress on standard error, then a failure",
       "printf 'arvprog: 10.0%%\\n[merger] merging\\narvprog:100.0%%\\n' >&2; exit 1\n",
       {10, 100},
       "yt-dlp failed to download video: arvprog: 10.0%\n[merger] merging\narvprog:100.0%"},
      {"progress on standard output, diagnostics on standard error",
       "printf '[info] x\\narvprog:  3.5%%\\narvprog:N/A\\narvprog: 50%%\\n'; echo 'ERROR: gone' >&2; exit 1\n",
       {3.5, 50},
       "yt-dlp failed to download video: ERROR: gone"},
  };
  for (const auto& c : cases) {
    Headless h(isolated(home, fake_ytdlp(c.script)));
    const std::string error = error_of(h.call(
        "download_youtube_video",
        {{"url", "https://www.youtube.com/watch?v=x"}, {"outputDir", work.path().string()}, {"fileId", "f"}, {"progressId", "p"}}));
    EXPECT_EQ(error, c.error) << c.name;
    std::vector<double> percents;
    for (const auto& e : progress_events(h)) percents.push_back(e["percent"].get<double>());
    EXPECT_EQ(percents, c.percents) << c.name;
  }
}

// The fake tool skips to "-o", undoes the doubled '%' with sed to find the real folder, and
// creates only leftover names there. With no finished file the command fails with "No downloaded
// video file found". The recorded arguments show the fixed options, the folder's '%' doubled
// inside the template, and "--" before the address.
TEST_F(YoutubeDownload, TheCommandLineKeepsTheAddressAndTheFolderInertAndLeftoversAreNoResult) {
  // A killed download's pieces are all that is there.
  const auto bin = fake_ytdlp(R"(
while [ "$1" != "-o" ]; do shift; done
dir=$(dirname "$2" | sed 's/%%/%/g')
for rest in mp4.part webm.ytdl f137.mp4 f251.webm.part mp4.part-Frag3 temp.mp4; do : > "$dir/MyClip-source-video.$rest"; done
)");
  Headless h(isolated(home, bin));
  const fs::path out = work / "50%(title)s";
  // An address shaped like an option; behind "--" yt-dlp receives it as an address.
  const std::string url = "--exec=touch " + (work / "pwned").string();
  EXPECT_EQ(error_of(h.call("download_youtube_video",
                            {{"url", url}, {"outputDir", out.string()}, {"fileId", "My Clip"}, {"progressId", "p"}})),
            "No downloaded video file found");
  EXPECT_EQ(recorded_args(work / "args.txt"),
            (std::vector<std::string>{"-f", "bv*+ba/b", "--merge-output-format", "mp4", "--concurrent-fragments", "16",
                                      "--newline", "--progress-template", "arvprog:%(progress._percent_str)s",
                                      "--no-playlist", "-o",
                                      (work / "50%%(title)s").string() + "/MyClip-source-video.%(ext)s", "--", url}));
}

// Among the leftovers the only bare-extension name, ".webm", is chosen, and the duration is read
// from it.
TEST_F(YoutubeDownload, AFinishedFileBesideLeftoversIsTheResult) {
  const auto bin = fake_ytdlp(R"(
while [ "$1" != "-o" ]; do shift; done
dir=$(dirname "$2")
for rest in a.part b.part c.ytdl f1.mp4 f22.webm temp.webm; do : > "$dir/id-source-video.$rest"; done
cp ')" + (media_dir() / "clip.mp4").string() + R"(' "$dir/id-source-video.webm"
)");
  Headless h(isolated(home, bin));
  const Json r = ok_of(h.call("download_youtube_video",
                              {{"url", "u"}, {"outputDir", work.path().string()}, {"fileId", "id"}, {"progressId", "p"}}));
  EXPECT_EQ(r["output_path"], (work / "id-source-video.webm").string());
  EXPECT_NEAR(r["duration_ms"].get<double>(), 25000, 200);
}

TEST_F(YoutubeDownload, QuitEndsTheDownloadAndEveryProcessOfItsGroup) {
  // The tool prints one progress line, then waits on a background sleep, so its process group
  // holds two processes until killed.
  const auto bin = fake_ytdlp("echo 'arvprog: 5.0%'; sleep 1000 & wait\n");
  Headless h(isolated(home, bin));
  const Json id = h.send("download_youtube_video",
                         {{"url", "u"}, {"outputDir", work.path().string()}, {"fileId", "f"}, {"progressId", "p"}});
  // The first event line shows the tool is running and registered as a child.
  h.wait_line([](const Json& l) { return l.contains("event"); });
  const auto children = live_children(h.pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t group = children[0];  // yt-dlp leads its own group
  // The progress line comes before the shell has started its sleep.
  for (int i = 0; i < 100 && live_group_members(group).size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(live_group_members(group).size(), 2u);  // the shell and its sleep

  h.send_line(R"({"menu": "quit"})");
  const auto status = h.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Gives the killed group up to 100 * 50 ms = 5 s to disappear.
  for (int i = 0; i < 100 && !live_group_members(group).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(live_group_members(group).empty());
  // Quit ends the process at once; an answer that made it out is the
  // cancellation.
  for (const auto& line : h.lines())
    if (line.contains("id") && line["id"] == id) {
      EXPECT_EQ(error_of(line), "Process cancelled: app shutting down");
    }
}

// Runs the download in-process and does to the registry what Quit does: it takes every child,
// kills it and reaps it. The waiting call must then return the cancellation error.
TEST_F(YoutubeDownload, ADownloadTakenByQuitAnswersItsCancellation) {
  InProcessApp a(work.path());
  auto* registry = a.app.state<ProcessRegistry>();
  // A failure placeholder, overwritten by the thread's result.
  Result<VideoDownloadResult> result = fail("not run");
  std::thread run([&] {
    result = download_youtube_video(a.app, {server.url("/hold/clip.mp4"), (work / "o").string(), "f", "p"});
  });
  // What Quit does to the registry, without ending this test program.
  for (int i = 0; i < 600 && registry->size() == 0; ++i) std::this_thread::sleep_for(50ms);
  auto taken = registry->take_all();
  ASSERT_EQ(taken.size(), 1u);
  for (auto& child : taken) {
    (void)child.kill();
    (void)child.wait();
  }
  run.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Process cancelled: app shutting down");
}

// Two downloads are held open by the server while a metadata call runs; that call must answer
// first, and neither download may answer until the server releases them.
TEST_F(YoutubeDownload, AShortRunBesideTwoLongDownloadsAnswersAtOnce) {
  Headless h(isolated(home));
  std::vector<Json> ids;
  for (const char* file_id : {"one", "two"}) {
    ids.push_back(h.send("download_youtube_video", {{"url", server.url("/hold/clip.mp4")},
                                                    {"outputDir", (work / "o").string()},
                                                    {"fileId", file_id},
                                                    {"progressId", file_id}}));
    // Waiting for each download's first progress event makes sure it is running before the next
    // step.
    h.wait_line([&](const Json& l) { return l.contains("event") && l["payload"]["id"] == file_id; });
  }
  // The downloads hold their pipes; the metadata run must not inherit them.
  ok_of(h.call("fetch_youtube_metadata", {{"url", server.url("/page.html")}}));
  for (const auto& line : h.lines())
    for (const auto& id : ids) EXPECT_FALSE(line.contains("id") && line["id"] == id) << line.dump();
  // Lets the held responses finish, so both downloads complete and answer.
  server.release();
  EXPECT_EQ(ok_of(h.wait_reply(ids[0]))["output_path"], (work / "o" / "one-source-video.mp4").string());
  EXPECT_EQ(ok_of(h.wait_reply(ids[1]))["output_path"], (work / "o" / "two-source-video.mp4").string());
  EXPECT_EQ(read_file(work / "o" / "two-source-video.mp4"), read_file(media_dir() / "clip.mp4"));
}

}  // namespace
}  // namespace arvelle::test
