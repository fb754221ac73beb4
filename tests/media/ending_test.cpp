// However the application ends, no child of it stays behind: runs that are
// starting when it ends, short probes waiting on what an input names, and
// inputs swapped under a command. A probe that cannot read its input is
// answered within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "media/registered_child.hpp"
#include "media/transcription.hpp"
#include "media_support.hpp"

namespace arvelle::test {
namespace {

using namespace std::chrono_literals;

// Orphans of the backend under test become this process's children, where
// they can be found once the backend has gone.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  struct Orphan {
    pid_t pid;
    // How it ended: "SIGKILL" (the kernel ends a gone backend's tools so),
    // another signal or exit, or "running" when it went on for seconds.
    std::string end;
  };
  // The children named `comm` that the backend left behind, each waited
  // for a few seconds (then killed) and reaped.
  std::vector<Orphan> orphans(const std::string& comm) {
    std::vector<Orphan> found;
    for (const pid_t pid : children_named(::getpid(), comm)) {
      int status = 0;
      pid_t reaped = 0;
      for (int i = 0; i < 1000 && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      if (reaped == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        found.push_back({pid, "running"});
      } else if (WIFSIGNALED(status)) {
        found.push_back({pid, WTERMSIG(status) == SIGKILL ? "SIGKILL" : "signal " + std::to_string(WTERMSIG(status))});
      } else {
        found.push_back({pid, "exit " + std::to_string(WEXITSTATUS(status))});
      }
    }
    return found;
  }
};

std::string describe(const std::vector<Subreaper::Orphan>& orphans) {
  std::string out;
  for (const auto& o : orphans) out += std::to_string(o.pid) + ": " + o.end + "; ";
  return out;
}

// A start under way when the application ends is waited for and its child
// is in the list that the ending takes; once ending has begun nothing is
// started any more.
TEST(ChildRegistryEnding, AStartUnderWayIsTakenAndNoneStartsAfter) {
  ProcessRegistry registry;
  std::promise<void> spawned, go_on;
  auto starting = std::async(std::launch::async, [&] {
    return registry.start_listed([&]() -> std::optional<ChildProcess> {
      SpawnOptions options;
      options.argv = {"sleep", "1000"};
      auto child = ChildProcess::spawn(options);
      spawned.set_value();
      go_on.get_future().wait();
      return child ? std::optional<ChildProcess>(std::move(*child)) : std::nullopt;
    });
  });
  spawned.get_future().wait();
  auto ending = std::async(std::launch::async, [&] { return registry.end(); });
  EXPECT_EQ(ending.wait_for(200ms), std::future_status::timeout) << "the ending did not wait for the start";
  go_on.set_value();
  EXPECT_TRUE(starting.get());
  auto taken = ending.get();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].kill());
  EXPECT_TRUE(taken[0].wait());

  bool called = false;
  EXPECT_FALSE(registry.start_listed([&]() -> std::optional<ChildProcess> {
    called = true;
    return std::nullopt;
  }));
  EXPECT_FALSE(called);
  EXPECT_EQ(registry.size(), 0u);
}

// A run or a transcription asked to start once the application is ending
// is answered with its cancellation, and its program never runs.
TEST(ChildRegistryEnding, RunsAskedForAfterTheEndingAreCancelledWithNothingStarted) {
  TempDir dir;
  const auto ran = dir / "ran";
  write_script(dir / "ffmpeg", "touch '" + ran.string() + "'\n");
  fs::create_directories(dir / "resources/sidecars/transcribe");
  write_script(dir / "resources/sidecars/transcribe/transcribe", "touch '" + ran.string() + "'\necho '{}'\n");
  write_file(dir / "a.wav", "");
  ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
  TestApp t(dir / "resources");
  EXPECT_TRUE(run_registered_child(t.app, ffmpeg_run({"-version"})));
  ASSERT_TRUE(fs::exists(ran)) << "the stand-in is not what runs";
  fs::remove(ran);

  end_registered_runs(t.app);
  const auto run = run_registered_child(t.app, ffmpeg_run({"-version"}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), kProcessCancelled);
  const auto transcription = transcribe_audio(t.app, (dir / "a.wav").string(), std::nullopt);
  ASSERT_FALSE(transcription);
  EXPECT_EQ(transcription.error(), kTranscriptionCancelled);
  EXPECT_FALSE(fs::exists(ran));
}

// Many runs starting at once, and the application ended a few
// milliseconds later by each way a headless session ends: no ffmpeg is
// left, and every run that is answered at all is answered as cancelled.
TEST(ApplicationEnding, RunsStartingWhenTheApplicationEndsLeaveNothingBehind) {
  HeadlessHome home;
  TempDir media;
  const auto input = endless_input(media / "endless.wav");
  Subreaper reaper;
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delay_ms(0, 50);
  enum class Way { Quit, Term, Int };
  int answered = 0;
  for (int round = 0; round < 24; ++round) {
    const Way way = static_cast<Way>(round % 3);
    SCOPED_TRACE("round " + std::to_string(round));
    Headless app(home.options());
    ASSERT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());  // started and answering
    std::string lines;
    for (int i = 0; i < 20; ++i)
      lines += Json{{"id", 100 + i},
                    {"cmd", "extract_audio"},
                    {"args",
                     {{"filePath", input.string()},
                      {"outputDir", (media / ("out-" + std::to_string(round))).string()},
                      {"fileId", "run" + std::to_string(i)}}}}
                   .dump() +
               "\n";
    app.send_raw(lines);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    switch (way) {
      case Way::Quit: app.send_line(R"({"menu":"quit"})"); break;
      case Way::Term: ::kill(app.pid(), SIGTERM); break;
      case Way::Int: ::kill(app.pid(), SIGINT); break;
    }
    const auto status = app.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Every run was ended and waited for by the backend itself: none is
    // left to outlive it, not even for a moment.
    const auto orphans = reaper.orphans("ffmpeg");
    EXPECT_TRUE(orphans.empty()) << describe(orphans);
    for (const auto& line : app.lines())
      if (line.contains("id") && line["id"].is_number() && line["id"] >= 100 && line.contains("error")) {
        EXPECT_EQ(error_of(line), kProcessCancelled);
        ++answered;
      }
    fs::remove_all(media / ("out-" + std::to_string(round)));
  }
  RecordProperty("cancelled_answers", answered);
}

// What a playlist names is opened by ffprobe itself: a FIFO there holds it
// until its bound, and the command is answered then; the transcode that
// probes its input first is answered the same way. The bridge still ends
// with its input, and however the application ends, no probe stays.
TEST(ProbeOfAnInputThatCannotBeRead, IsAnsweredAtItsBoundAndEndsWithTheApplication) {
  HeadlessHome home;
  TempDir media;
  const auto fifo = media / "segment.ts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto playlist = media / "list.m3u8";
  write_file(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + fifo.string() + "\n#EXT-X-ENDLIST\n");
  const std::string timed_out = "ffprobe did not finish reading '" + playlist.string() + "' within 30 s";
  Subreaper reaper;

  {
    Headless app(home.options());
    const auto info = app.send("get_media_info", {{"path", playlist.string()}});
    const auto transcode = app.send("transcode_video", {{"filePath", playlist.string()},
                                                        {"outputDir", (media / "out").string()},
                                                        {"fileId", "p"}, {"progressId", "p"}});
    app.close_input();
    EXPECT_EQ(error_of(app.wait_reply(info, 90s)), timed_out);
    EXPECT_EQ(error_of(app.wait_reply(transcode, 90s)), timed_out);
    const auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << "the bridge did not end with its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(fs::exists(media / "out" / "p-playback-video.mp4"));
  }
  EXPECT_TRUE(reaper.orphans("ffprobe").empty());

  for (const char* way : {"quit", "SIGTERM"}) {
    Headless app(home.options());
    app.send("get_media_info", {{"path", playlist.string()}});
    app.send("transcode_video", {{"filePath", playlist.string()}, {"outputDir", (media / "out").string()},
                                 {"fileId", "p"}, {"progressId", "p"}});
    std::vector<pid_t> probes;
    for (int i = 0; i < 30000 && probes.size() < 2; ++i) {
      probes = children_named(app.pid(), "ffprobe");
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(probes.size(), 2u) << way;
    if (std::string(way) == "quit")
      app.send_line(R"({"menu":"quit"})");
    else
      ::kill(app.pid(), SIGTERM);
    const auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << way;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << way;
    // Short probes are not waited for by the backend: the kernel ends
    // them as it goes.
    const auto orphans = reaper.orphans("ffprobe");
    for (const auto& orphan : orphans) EXPECT_EQ(orphan.end, "SIGKILL") << way << ": " << orphan.pid;
  }
}

// The path of an input swapped again and again between a media file and a
// FIFO (an exchange, so the name always holds one of the two): each command
// reads the file that it judged, and none waits on the FIFO.
TEST(MediaInputSwappedUnderACommand, EveryCommandReadsWhatItJudged) {
  HeadlessHome home;
  TempDir media;
  const auto clip = make_clip(media / "input.mp4", 1);
  const auto fifo = media / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_a_file = "Not a media file: '" + clip.string() + "' is not a regular file";
  // Stops swapping when the test ends, however it ends, and lets go
  // whatever is left waiting on the FIFO.
  struct Swapper {
    fs::path a, b;
    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread thread{[this] {
      while (!done.load())
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }};
    void stop() {
      done = true;
      if (thread.joinable()) thread.join();
    }
    ~Swapper() {
      stop();
      for (const auto& path : {a, b}) {
        const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      }
    }
  } swapper{clip, fifo};
  struct Sent {
    std::string cmd;
    Json id;
  };
  std::vector<Sent> sent;
  {
    Headless app(home.options());
    for (int i = 0; i < 15; ++i) {
      const auto out = (media / ("out-" + std::to_string(i))).string();
      const std::string id = "f" + std::to_string(i);
      sent.push_back({"get_media_info", app.send("get_media_info", {{"path", clip.string()}})});
      sent.push_back({"extract_audio", app.send("extract_audio", {{"filePath", clip.string()}, {"outputDir", out},
                                                                  {"fileId", id}})});
      sent.push_back({"sample_frames", app.send("sample_frames", {{"filePath", clip.string()}, {"outputDir", out},
                                                                  {"fileId", id}, {"intervalSecs", 0.5}})});
      sent.push_back({"transcode_video",
                      app.send("transcode_video",
                               {{"filePath", clip.string()}, {"outputDir", out}, {"fileId", id}, {"progressId", id}})});
    }
    int read = 0;
    for (const auto& s : sent) {
      SCOPED_TRACE(s.cmd);
      Json reply;
      ASSERT_NO_THROW(reply = app.wait_reply(s.id, 120s)) << "a command waited on the FIFO";
      if (reply.contains("ok")) {
        ++read;
        if (s.cmd == "get_media_info") {
          EXPECT_EQ(reply["ok"]["width"], 160);
        }
      } else {
        EXPECT_EQ(error_of(reply), not_a_file);
      }
    }
    swapper.stop();
    RecordProperty("read", read);
    RecordProperty("swaps", static_cast<int>(swapper.swaps.load()));
    EXPECT_GT(read, 0) << "no command ever found the file";
    app.close_input();
    EXPECT_TRUE(app.wait_exit(30s));
  }
}

}  // namespace
}  // namespace arvelle::test
