// A FIFO given as the input of a media command (a project folder from an
// archive, a path typed by hand): ffmpeg, ffprobe and the sidecar would wait
// on it for good, and not every such run is one that Quit ends. Every
// command that reads an input file refuses it at once, and the bridge still
// ends with its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media_support.hpp"

namespace arvelle::test {
namespace {

constexpr auto kPrompt = std::chrono::seconds(20);

// Whatever does wait on the FIFO is let go when the test ends, pass or
// fail: a writer comes and goes (its readers see the end), and a file takes
// the FIFO's name for anyone who comes later.
struct FifoReleaser {
  fs::path path;
  ~FifoReleaser() {
    const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    write_file(path.string() + ".file", "");
    fs::rename(path.string() + ".file", path);
    if (writer >= 0) ::close(writer);
  }
};

TEST(MediaInputThatIsAFifo, EveryCommandRefusesItAtOnce) {
  HeadlessHome home;
  // The real sidecar, which opens its audio file itself.
  fs::create_directories(home.resources / "sidecars" / "transcribe");
  fs::create_symlink(fs::path(ARVELLE_BUILD_RESOURCE_DIR) / "sidecars" / "transcribe" / "transcribe",
                     home.resources / "sidecars" / "transcribe" / "transcribe");
  const fs::path fifo = home.dir / "in.mp4";
  const fs::path link = home.dir / "link.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(fifo, link);
  const fs::path out = home.dir / "out";

  Headless backend(home.options());
  const FifoReleaser release{fifo};
  struct Case {
    std::string cmd;
    Json args;
    std::string input;
  };
  std::vector<Case> cases;
  for (const fs::path& input : {fifo, link}) {
    const std::string in = input.string();
    cases.push_back({"get_media_info", {{"path", in}}, in});
    cases.push_back({"extract_audio", {{"filePath", in}, {"outputDir", out.string()}, {"fileId", "a"}}, in});
    cases.push_back({"transcode_video",
                     {{"filePath", in}, {"outputDir", out.string()}, {"fileId", "a"}, {"progressId", "p"}},
                     in});
    cases.push_back({"sample_frames",
                     {{"filePath", in}, {"outputDir", out.string()}, {"fileId", "a"}, {"intervalSecs", 10}},
                     in});
    cases.push_back({"transcribe_audio", {{"audioPath", in}, {"model", "base"}}, in});
  }
  // All at once: one that waited would hold its thread, and the bridge.
  std::vector<Json> ids;
  for (const auto& c : cases) ids.push_back(backend.send(c.cmd, c.args));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cmd + " on " + cases[i].input);
    EXPECT_EQ(error_of(backend.wait_reply(ids[i], kPrompt)),
              "Not a media file: '" + cases[i].input + "' is not a regular file");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_FALSE(fs::exists(out / "frames")) << "nothing is made for a refused input";

  backend.close_input();
  const auto status = backend.wait_exit(kPrompt);
  ASSERT_TRUE(status) << "the bridge did not end with its input";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace arvelle::test
