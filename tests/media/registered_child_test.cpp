// Registered runs, file ids and the duration probe, inside the test process
// with fake tools on PATH where the real ones cannot show the behaviour.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "media/registered_child.hpp"
#include "media_support.hpp"

namespace arvelle::test {
namespace {

using namespace std::chrono_literals;

// Every character except ASCII letters, digits, hyphen and underscore is dropped, so accented
// letters vanish while plain ones stay and no dot or slash survives. When nothing is left, the id
// becomes output.
TEST(SanitizeFileId, KeepsAsciiLettersDigitsHyphensUnderscores) {
  struct Case {
    std::string id, expected;
  } cases[] = {
      {"clip-01_A", "clip-01_A"}, {"my clip.mov", "myclipmov"}, {"../x", "x"},
      {"Ünïcödé", "ncd"},         {"", "output"},                {"../ .", "output"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_id(c.id), c.expected) << c.id;
}

// 12.3456 s is 12345.6 ms, which rounds to 12346. 0.0005 s is exactly half a millisecond and
// rounds up to 1. Negatives and NaN give 0, and values past the 64-bit range saturate at its
// maximum.
TEST(SecondsToMs, RoundsHalfAwayFromZeroAndSaturates) {
  EXPECT_EQ(seconds_to_ms(12.3456), 12346u);
  EXPECT_EQ(seconds_to_ms(0.0005), 1u);
  EXPECT_EQ(seconds_to_ms(-1), 0u);
  EXPECT_EQ(seconds_to_ms(std::nan("")), 0u);
  EXPECT_EQ(seconds_to_ms(1e300), std::numeric_limits<std::uint64_t>::max());
}

// Each fake ffprobe prints a canned answer. The trailing line feed is optional, -1 ends up as 0,
// and 1e3 s becomes 1000000 ms. A non-zero exit discards even a valid number, and a hex value is
// refused.
TEST(ProbeDuration, ReadsWhatFfprobePrints) {
  struct Case {
    std::string script;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"printf '12.3456\\n'", 12346},
      {"printf '12.3456'", 12346},
      {"echo N/A", std::nullopt},
      {"echo -1", 0},
      {"echo 1e3", 1000000},
      {"echo 0x10", std::nullopt},
      {"echo 2.5; exit 1", std::nullopt},
      {"printf '\\377\\n'", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case holds both the fake tool and an empty clip, and ScopedPath
    // makes that folder the only PATH entry for the case.
    TempDir bin;
    write_script(bin / "ffprobe", c.script + "\n");
    write_file(bin / "clip.mp4", "");
    ScopedPath path(bin.path().string());
    EXPECT_EQ(probe_duration((bin / "clip.mp4").string()), c.expected) << c.script;
  }
}

TEST(ProbeDuration, NothingWithoutFfprobeOrWithoutAFile) {
  TempDir bin;
  write_file(bin / "clip.mp4", "");
  ScopedPath path(bin.path().string());
  EXPECT_EQ(probe_duration((bin / "clip.mp4").string()), std::nullopt);
  write_script(bin / "ffprobe", "echo 1\n");
  // The fake would print 1 for any path, so nullopt here shows that a missing file is turned away
  // regardless of what the tool prints.
  EXPECT_EQ(probe_duration((bin / "none.mp4").string()), std::nullopt);
}

TEST(ProbeDuration, RealClipAndPathStartingWithHyphen) {
  TempDir dir;
  make_clip(dir / "-clip.mp4", 2);
  // A relative name that looks like an option is still read as the input.
  const auto before = fs::current_path();
  // The working directory is set back before the ASSERT, so a failure cannot leave later tests
  // running inside the temp folder.
  fs::current_path(dir.path());
  const auto ms = probe_duration("-clip.mp4");
  fs::current_path(before);
  ASSERT_TRUE(ms);
  EXPECT_NEAR(static_cast<double>(*ms), 2000, 50);
  EXPECT_EQ(probe_duration("missing.mp4"), std::nullopt);
}

// Builds an ffmpeg run with message templates. Their {} slots receive the OS error text on a
// failed start, and the exit status and stderr on a failed exit, as the cases below spell out.
RegisteredRun ffmpeg_run(std::vector<std::string> args = {}) {
  RegisteredRun run;
  run.program = "ffmpeg";
  run.args = std::move(args);
  run.start_failure = "Failed to spawn ffmpeg: {}";
  run.exit_failure = "ffmpeg failed ({}): {}";
  return run;
}

TEST(RegisteredRun, UnsuccessfulExitCarriesStatusAndTrimmedStderr) {
  struct Case {
    std::string script, expected;
  } cases[] = {
      {"echo 'bad input' >&2; exit 1", "ffmpeg failed (exit status: 1): bad input"},
      {"printf '  two\\nlines \\n\\n' >&2; exit 3", "ffmpeg failed (exit status: 3): two\nlines"},
      {"kill -9 $$", "ffmpeg failed (signal: 9 (SIGKILL)): "},
  };
  // stderr is trimmed at both ends but keeps its inner line feeds, and a killed child reports its
  // signal number and name with empty stderr. In every case the registry is empty afterwards.
  for (const auto& c : cases) {
    TempDir bin;
    write_script(bin / "ffmpeg", c.script + "\n");
    ScopedPath path(bin.path().string());
    TestApp t;
    auto done = run_registered_child(t.app, ffmpeg_run());
    ASSERT_FALSE(done) << c.script;
    EXPECT_EQ(done.error(), c.expected);
    EXPECT_EQ(t.processes().size(), 0u);
  }
}

TEST(RegisteredRun, MissingToolFailsToSpawnAndRegistersNothing) {
  TempDir bin;
  ScopedPath path(bin.path().string());
  TestApp t;
  auto done = run_registered_child(t.app, ffmpeg_run());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to spawn ffmpeg: No such file or directory (os error 2)");
  EXPECT_EQ(t.processes().size(), 0u);
}

// The child reads the null device, leads its own process group, and its
// output reaches the consumers line by line.
TEST(RegisteredRun, ChildHasNullStdinOwnGroupAndLines) {
  TempDir bin;
  write_script(bin / "ffmpeg",
               "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
               "echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"\n"
               "printf 'progress\\rline\\n' >&2\n");
  // The script needs readlink and cut, so the system folders follow the fake one on PATH.
  ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
  TestApp t;
  std::vector<std::string> out, err;
  RegisteredRun run = ffmpeg_run();
  run.on_stdout_line = [&](std::string_view line) { out.emplace_back(line); };
  run.on_stderr_line = [&](std::string_view line) { err.emplace_back(line); };
  ASSERT_TRUE(run_registered_child(t.app, run));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "stdin=/dev/null");
  // Takes the number between pgid= and the space. The line then passes only if that number equals
  // the pid, that is, if the child leads its own group.
  const auto pgid = out[1].substr(5, out[1].find(' ') - 5);
  EXPECT_EQ(out[1], "pgid=" + pgid + " pid=" + pgid);
  // A carriage return ends a line just as a line feed does, so progress output rewritten in place
  // still arrives as separate lines.
  EXPECT_EQ(err, (std::vector<std::string>{"progress", "line"}));
}

// What Quit does: take the list, kill and wait. The run then answers the
// cancellation, and the tool's own child in its group is gone too.
TEST(RegisteredRun, QuitTakingTheChildCancelsTheRun) {
  TempDir bin;
  write_script(bin / "ffmpeg", "sleep 1000 &\necho $! > \"$GRANDCHILD_FILE\"\nwait\n");
  ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
  const auto pid_file = bin / "grandchild";
  ::setenv("GRANDCHILD_FILE", pid_file.c_str(), 1);
  TestApp t;
  auto running = std::async(std::launch::async, [&] { return run_registered_child(t.app, ffmpeg_run()); });
  while (t.processes().size() == 0 || read_file(pid_file).empty()) std::this_thread::sleep_for(5ms);
  const pid_t grandchild = std::stoi(read_file(pid_file));

  // Taking all entries empties the registry as Quit does. The run must then see its child killed
  // and answer with kProcessCancelled.
  for (auto& child : t.processes().take_all()) {
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait());
  }
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kProcessCancelled);
  // Polls for up to 2000 × 5 ms = 10 s. The sleep was never registered, so its end shows the kill
  // reached the whole process group.
  for (int i = 0; i < 2000 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(process_gone(grandchild));
}

// A short run that is still running when a long one starts ends with its
// own child: no pipe end of one run is held open by another run's child.
TEST(RegisteredRun, ShortRunBesideLongRunReturns) {
  TempDir bin;
  const auto go = bin / "go";
  write_script(bin / "ffmpeg", "if [ \"$1\" = long ]; then exec sleep 1000; fi\n"
                               "while [ ! -e \"$2\" ]; do sleep 0.01; done\necho done\n");
  ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
  TestApp t;
  std::string short_out;
  RegisteredRun short_run = ffmpeg_run({"short", go.string()});
  short_run.on_stdout_line = [&](std::string_view line) { short_out = line; };
  auto short_done = std::async(std::launch::async, [&] { return run_registered_child(t.app, short_run); });
  while (t.processes().size() < 1) std::this_thread::sleep_for(1ms);
  RegisteredRun long_run = ffmpeg_run({"long"});
  long_run.on_stdout_line = [](std::string_view) {};
  auto long_done = std::async(std::launch::async, [&] { return run_registered_child(t.app, long_run); });
  while (t.processes().size() < 2) std::this_thread::sleep_for(1ms);
  // Only now may the short script finish, while the long child is still alive.
  write_file(go, "");

  ASSERT_EQ(short_done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(short_done.get());
  EXPECT_EQ(short_out, "done");
  // The short run's entry went away when it returned, so only the long run is left.
  auto left = t.processes().take_all();
  ASSERT_EQ(left.size(), 1u);
  (void)left[0].kill();
  (void)left[0].wait();
  ASSERT_EQ(long_done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(long_done.get().error(), kProcessCancelled);
}

}  // namespace
}  // namespace arvelle::test
