// What the sidecar refuses, and how: a non-zero exit, the reason on
// standard error and nothing at all on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sidecar_support.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

// Every refusal is checked the same way: the process exited with exactly `code`, standard output
// is empty, and `reason` appears somewhere in standard error.
void expect_refused(const ProgramRun& run, int code, const std::string& reason) {
  EXPECT_TRUE(run.exited) << run.describe();
  EXPECT_EQ(run.code, code) << run.describe();
  EXPECT_EQ(run.out, "") << run.describe();
  EXPECT_NE(run.err.find(reason), std::string::npos) << "expected \"" << reason << "\"\n" << run.describe();
}

std::filesystem::path tone(const TempDir& dir, const std::string& name, const std::vector<std::string>& format) {
  const auto wav = dir / name;
  std::vector<std::string> argv{"sox", "-n"};
  argv.insert(argv.end(), format.begin(), format.end());
  argv.push_back(wav.string());
  for (const char* part : {"synth", "0.5", "sine", "440"}) argv.emplace_back(part);
  run_tool(argv);
  return wav;
}

TEST(Refusals, AudioThatIsNotSixteenKilohertzMonoPcm) {
  TempDir dir;
  write_file(dir / "notes.txt", "this is not audio at all\n");
  write_file(dir / "empty.wav", "");
  // The explicit length of 12 keeps the embedded zero bytes, which a plain C string would cut
  // short; the file holds only a RIFF/WAVE head with no chunks after it.
  write_file(dir / "header-only.wav", std::string("RIFF\x24\0\0\0WAVE", 12));
  // A folder that carries a .wav name, so the path alone does not give the refusal away.
  std::filesystem::create_directories(dir / "folder.wav");
  // Opening a FIFO would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
  // The link must be refused with the same reason as the FIFO itself, so the sidecar's file check
  // must follow links.
  std::filesystem::create_symlink(dir / "pipe.wav", dir / "pipe-link.wav");
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  const std::vector<Case> cases{
      {dir / "notes.txt", "not a WAV file"},
      {dir / "empty.wav", "not a WAV file"},
      {dir / "header-only.wav", "no format chunk"},
      {dir / "missing.wav", "No such file or directory"},
      {dir / "folder.wav", "Is a directory"},
      {dir / "pipe.wav", "not a regular file"},
      {dir / "pipe-link.wav", "not a regular file"},
      {tone(dir, "cd.wav", {"-r", "44100", "-c", "2", "-b", "16"}),
       "unsupported WAV format: 44100 Hz, 2 channel(s), 16-bit"},
      {tone(dir, "stereo.wav", {"-r", "16000", "-c", "2", "-b", "16"}), "16000 Hz, 2 channel(s)"},
      {tone(dir, "phone.wav", {"-r", "8000", "-c", "1", "-b", "16"}), "8000 Hz, 1 channel(s)"},
      {tone(dir, "wide.wav", {"-r", "16000", "-c", "1", "-b", "24"}), "16000 Hz, 1 channel(s), 24-bit"},
      {tone(dir, "float.wav", {"-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point"}),
       "unsupported WAV encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    // With a 60-second limit, a sidecar that blocked opening the FIFO is killed; the run then has
    // no exit code and the case fails instead of hanging.
    const ProgramRun run =
        run_sidecar({"--audio-path", c.path.string(), "--model", "base"}, {.time_limit = std::chrono::seconds(60)});
    // Unreadable or unsupported audio exits with 1, while bad model names and bad arguments below
    // exit with 2.
    expect_refused(run, 1, c.reason);
    // Besides the reason, standard error must name the exact path, so a user can tell which file
    // was refused.
    EXPECT_NE(run.err.find(c.path.string()), std::string::npos) << "the reason names the file\n" << run.describe();
  }
}

TEST(Refusals, ModelNamesOutsideTheOfferedOnes) {
  TempDir dir;
  const auto wav = tone(dir, "ok.wav", {"-r", "16000", "-c", "1", "-b", "16"});
  // The names are checked exactly as given: "Base" differs only in case, "" is empty, and "large"
  // lacks the -v3 suffix; each one is refused.
  for (const std::string model : {"huge", "", "Base", "large"}) {
    SCOPED_TRACE("model \"" + model + "\"");
    const ProgramRun run = run_sidecar({"--audio-path", wav.string(), "--model", model});
    // The message lists the offered names in a fixed order, and that order is part of what is
    // checked.
    expect_refused(run, 2, "unknown model \"" + model + "\"; known models: tiny, base, small, medium, large-v3");
  }
}

// Only two forms are accepted: --health on its own, or --audio-path and --model, each given once.
// Every other form exits with 2 and prints the usage line.
TEST(Refusals, ArgumentsOutsideTheTwoForms) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases{
      {{}, "both --audio-path and --model are needed"},
      {{"--audio-path", "a.wav"}, "both --audio-path and --model are needed"},
      {{"--model", "base"}, "both --audio-path and --model are needed"},
      {{"--audio-path"}, "--audio-path needs a value"},
      {{"--audio-path", "a.wav", "--model"}, "--model needs a value"},
      {{"--model", "base", "--model", "tiny", "--audio-path", "a.wav"}, "--model given twice"},
      {{"--health", "--model", "base"}, "unexpected argument \"--health\""},
      {{"--audio-path", "a.wav", "--model", "base", "extra"}, "unexpected argument \"extra\""},
      {{"--verbose"}, "unexpected argument \"--verbose\""},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each argument is shown after a leading space, so an empty list is traced simply as "args:".
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("args:" + shown);
    const ProgramRun run = run_sidecar(c.args);
    expect_refused(run, 2, c.reason);
    EXPECT_NE(run.err.find("usage: transcribe --health"), std::string::npos) << run.describe();
  }
}

}  // namespace
}  // namespace arvelle::test
