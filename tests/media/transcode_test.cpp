// The 16 kHz mono WAV, the playback copy with its progress events, and Quit
// or a termination signal while a run goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "media/transcode.hpp"
#include "media_support.hpp"

namespace arvelle::test {
namespace {

using namespace std::chrono_literals;

// The total is 10 s in microseconds, so 5000000 is 50 %. Spaces around the key and value are
// trimmed, a negative time gives 0 and 20 s is capped at 100. Any other key or a non-numeric value
// gives nullopt.
TEST(ProgressPercent, ReadsOutTimeUsLines) {
  struct Case {
    std::string line;
    std::optional<double> expected;
  } cases[] = {
      {"out_time_us=5000000", 50},    {"  out_time_us= 2500000 ", 25}, {"out_time_us=-300", 0},
      {"out_time_us=20000000", 100},  {"out_time_us=N/A", std::nullopt}, {"out_time_ms=5000000", std::nullopt},
      {"out_time=00:00:05.000000", std::nullopt}, {"progress=end", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.line, 10'000'000), c.expected) << c.line;
}

class TranscodeCommands : public ::testing::Test {
 protected:
  HeadlessHome home;
  TempDir media;

  // Collects the payloads of the progress events from every line the bridge has printed so far.
  std::vector<Json> progress_events(Headless& app) {
    std::vector<Json> events;
    for (const auto& line : app.lines())
      if (line.contains("event") && line["event"] == kVideoProgressEvent) events.push_back(line["payload"]);
    return events;
  }
};

TEST_F(TranscodeCommands, ExtractAudioWritesSixteenKilohertzMonoWav) {
  const auto clip = make_clip(media / "clip.mp4", 2);
  // A folder two levels deep that does not exist yet; the command must create it.
  const auto out = media / "out" / "nested";
  Headless app(home.options());
  const auto result = ok_of(app.call("extract_audio", {{"filePath", clip.string()}, {"outputDir", out.string()},
                                                       {"fileId", "clip 01"}}));
  // The id clip 01 loses its space, giving clip01 plus the _audio.wav suffix.
  const auto wav = out / "clip01_audio.wav";
  EXPECT_EQ(result["output_path"], wav.string());
  EXPECT_EQ(result["channels"], 1);
  EXPECT_EQ(result["sample_rate"], 16000);
  EXPECT_NEAR(result["duration_ms"].get<double>(), 2000, 50);
  // The raw output is checked too because key order shows there: channels comes first, then
  // duration_ms.
  EXPECT_NE(app.raw_stdout().find(R"("ok":{"channels":1,"duration_ms":)"), std::string::npos);

  // ffprobe confirms the file itself: one pcm_s16le stream at 16000 Hz with one channel. ffprobe
  // reports the rate as a string.
  const auto streams = probe(wav)["streams"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "pcm_s16le");
  EXPECT_EQ(streams[0]["sample_rate"], "16000");
  EXPECT_EQ(streams[0]["channels"], 1);

  // An id with nothing usable left still names a file inside the folder.
  const auto other = ok_of(app.call("extract_audio", {{"filePath", clip.string()}, {"outputDir", out.string()},
                                                      {"fileId", "../.."}}));
  // ../.. sanitizes to nothing, so the name falls back to output_audio.wav in the same folder.
  EXPECT_EQ(other["output_path"], (out / "output_audio.wav").string());
  EXPECT_TRUE(fs::exists(out / "output_audio.wav"));
}

TEST_F(TranscodeCommands, FailuresCarryTheirMessages) {
  const auto silent = make_clip(media / "silent.mp4", 1, false);
  const auto odd = make_clip(media / "odd.mp4", 1, true, "161x121");
  write_file(media / "file", "");
  Headless app(home.options());

  const auto no_audio = error_of(app.call("extract_audio", {{"filePath", silent.string()},
                                                            {"outputDir", (media / "out").string()}, {"fileId", "a"}}));
  // A clip without audio makes ffmpeg exit 1, and its stderr rides in the message.
  EXPECT_TRUE(no_audio.starts_with("ffmpeg failed (exit status: 1): ")) << no_audio;
  EXPECT_NE(no_audio.find("does not contain any stream"), std::string::npos) << no_audio;

  const auto odd_size = error_of(app.call("transcode_video", {{"filePath", odd.string()},
                                                              {"outputDir", (media / "out").string()},
                                                              {"fileId", "b"}, {"progressId", "p"}}));
  // ffmpeg's complaint about the 161x121 size reaches the caller inside the exit failure message.
  EXPECT_TRUE(odd_size.starts_with("ffmpeg failed (exit status: 1): ")) << odd_size;
  EXPECT_NE(odd_size.find("not divisible by 2"), std::string::npos) << odd_size;

  const auto no_dir = error_of(app.call("transcode_video", {{"filePath", odd.string()},
                                                            {"outputDir", (media / "file" / "sub").string()},
                                                            {"fileId", "b"}, {"progressId", "p"}}));
  // The output folder would sit under a regular file, so creating it fails with ENOTDIR.
  EXPECT_EQ(no_dir, "Failed to create output dir: Not a directory (os error 20)");

  const auto missing = error_of(app.call("extract_audio", {{"filePath", (media / "none.mp4").string()},
                                                           {"outputDir", (media / "out").string()}, {"fileId", "c"}}));
  // A missing input is reported with its path and the OS error.
  EXPECT_EQ(missing, "Failed to open media file '" + (media / "none.mp4").string() +
                         "': No such file or directory (os error 2)");

  const auto bin = tool_dir(media / "bin", {"ffprobe"});
  // PATH holds only ffprobe, so starting ffmpeg fails with ENOENT.
  Headless no_ffmpeg(home.options({{"PATH", bin.string()}}));
  EXPECT_EQ(error_of(no_ffmpeg.call("extract_audio", {{"filePath", silent.string()},
                                                       {"outputDir", (media / "out").string()}, {"fileId", "d"}})),
            "Failed to spawn ffmpeg: No such file or directory (os error 2)");
}

// Progress arrives while the run lasts: each event for this id and phase,
// in the range, never going back, all of them before the answer. Nothing
// closes the stream: the last report of a short run may be well below 100.
TEST_F(TranscodeCommands, TranscodeSendsProgressWhileItRuns) {
  const auto clip = make_clip(media / "clip.mp4", 4);
  Headless app(home.options());
  const auto id = app.send("transcode_video", {{"filePath", clip.string()},
                                               {"outputDir", (media / "out").string()},
                                               {"fileId", "clip 01"}, {"progressId", "job 1/clip.mp4"}});
  // send and wait_reply are used so the progress events can be read afterwards from the same
  // output.
  const auto result = ok_of(app.wait_reply(id));
  const auto mp4 = media / "out" / "clip01-playback-video.mp4";
  EXPECT_EQ(result["output_path"], mp4.string());
  // In the raw answer, output_path comes before duration_ms.
  EXPECT_NE(app.raw_stdout().find(R"("ok":{"output_path":")" + mp4.string() + R"(","duration_ms":)"),
            std::string::npos);
  EXPECT_NEAR(result["duration_ms"].get<double>(), 4000, 100);

  const auto info = probe(mp4);
  std::set<std::string> codecs;
  for (const auto& s : info["streams"]) codecs.insert(s["codec_name"].get<std::string>());
  EXPECT_EQ(codecs, (std::set<std::string>{"aac", "h264"}));

  // A later command's answer: whatever the transcode still sent would be
  // on the output before it.
  ok_of(app.call("get_app_settings"));
  const auto lines = app.lines();
  size_t events = 0;
  bool answered = false;
  double last = 0;
  // answered flips on the reply to the transcode, and any progress event after it fails the test.
  for (const auto& line : lines) {
    if (line.contains("id") && line["id"] == id) answered = true;
    if (!line.contains("event") || line["event"] != kVideoProgressEvent) continue;
    ++events;
    EXPECT_FALSE(answered) << "progress after the answer: " << line.dump();
    const auto& e = line["payload"];
    // A payload carries exactly three keys, and percent never falls between events.
    EXPECT_EQ(e.size(), 3u) << e.dump();
    EXPECT_EQ(e["id"], "job 1/clip.mp4");
    EXPECT_EQ(e["phase"], "transcode");
    const double percent = e["percent"].get<double>();
    EXPECT_GE(percent, last);
    EXPECT_LE(percent, 100);
    last = percent;
  }
  EXPECT_TRUE(answered);
  EXPECT_GT(events, 0u);
  // The raw form pins the event name and the payload key order id, phase, percent.
  EXPECT_NE(app.raw_stdout().find(R"({"event":"arv://video-progress","payload":{"id":"job 1/clip.mp4","phase":"transcode","percent":)"),
            std::string::npos);
}

TEST_F(TranscodeCommands, UnknownInputDurationSendsNoEvents) {
  const auto raw = media / "raw.m4v";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mpeg4", "-f", "m4v", raw.string()});
  Headless app(home.options());
  const auto result = ok_of(app.call("transcode_video", {{"filePath", raw.string()},
                                                         {"outputDir", (media / "out").string()},
                                                         {"fileId", "raw"}, {"progressId", "p"}}));
  EXPECT_TRUE(fs::exists(result["output_path"].get<std::string>()));
  // The run still writes its output, but no progress event is sent for this input.
  EXPECT_TRUE(progress_events(app).empty());
}

// While a long transcode runs, other commands are answered (ffmpeg reads
// nothing of the bridge's input) and a short run beside it finishes; Quit
// then ends the transcode and leaves no ffmpeg behind.
TEST_F(TranscodeCommands, QuitDuringTranscode) {
  const auto input = endless_input(media / "long.wav");
  const auto clip = make_clip(media / "clip.mp4", 1);
  Headless app(home.options());
  const auto transcode = app.send("transcode_video", {{"filePath", input.string()},
                                                      {"outputDir", (media / "out").string()},
                                                      {"fileId", "long"}, {"progressId", "long"}});
  // The first progress event for long shows ffmpeg is running before its pid is looked up.
  app.wait_line([](const Json& l) { return l.contains("event") && l["payload"]["id"] == "long"; });
  const auto ffmpegs = children_named(app.pid(), "ffmpeg");
  ASSERT_EQ(ffmpegs.size(), 1u);

  // A short extraction finishes beside the endless transcode, and check_ffmpeg is answered too.
  const auto audio = ok_of(app.call("extract_audio", {{"filePath", clip.string()},
                                                      {"outputDir", (media / "out").string()}, {"fileId", "short"}}));
  EXPECT_TRUE(fs::exists(audio["output_path"].get<std::string>()));
  EXPECT_EQ(ok_of(app.call("check_ffmpeg"))["available"], true);

  // Quit from the menu must end the endless transcode and let the bridge exit 0.
  app.send_line(R"({"menu":"quit"})");
  const auto status = app.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // If the transcode was answered at all, the answer is the cancellation.
  for (const auto& line : app.lines())
    if (line.contains("id") && line["id"] == transcode) {
      EXPECT_EQ(error_of(line), "Process cancelled: app shutting down");
    }
  EXPECT_TRUE(process_gone(ffmpegs[0]));
}

// A session that logs out sends SIGTERM, a terminal's Ctrl+C SIGINT: either
// ends a running extraction as Quit does (its ffmpeg, reading an endless
// input, would otherwise go on for good), then the bridge exits 0.
TEST_F(TranscodeCommands, ATerminationSignalEndsTheRunsAsQuitDoes) {
  // Each signal gets its own folder and bridge, so the second case never sees the first one's
  // children.
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    const auto input = endless_input(dir / "endless.wav");
    Headless app(home.options());
    const auto extract = app.send("extract_audio", {{"filePath", input.string()},
                                                    {"outputDir", (dir / "out").string()}, {"fileId", "endless"}});
    std::vector<pid_t> ffmpegs;
    // Polls for up to 30000 × 1 ms, about 30 s, for the bridge's ffmpeg child to appear.
    for (int i = 0; i < 30000 && ffmpegs.empty(); ++i) {
      ffmpegs = children_named(app.pid(), "ffmpeg");
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(ffmpegs.size(), 1u) << signal;
    ::kill(app.pid(), signal);
    const auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << signal;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << signal << ": " << *status;
    for (const auto& line : app.lines())
      if (line.contains("id") && line["id"] == extract) {
        EXPECT_EQ(error_of(line), "Process cancelled: app shutting down");
      }
    EXPECT_TRUE(process_gone(ffmpegs[0])) << signal;
    // A leftover ffmpeg reading an endless input would never end, so it is killed here whatever
    // the check above said.
    if (!process_gone(ffmpegs[0])) ::kill(ffmpegs[0], SIGKILL);
  }
}

}  // namespace
}  // namespace arvelle::test
