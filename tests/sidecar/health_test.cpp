// The health run: ready with the installed English model, and the engine's
// own reason on standard error when the model cannot be loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sidecar_support.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

// A model folder of links to the installed model's files, to break one part
// of without touching the system's copy.
fs::path linked_model(const TempDir& dir) {
  const fs::path source = TRANSCRIBE_MODEL_DIR;
  const fs::path model = dir / "model";
  fs::create_directories(model / "en-us");
  for (const auto& entry : fs::directory_iterator(source / "en-us")) {
    fs::create_symlink(entry.path(), model / "en-us" / entry.path().filename());
  }
  for (const char* name : {"en-us.lm.bin", "cmudict-en-us.dict"}) fs::create_symlink(source / name, model / name);
  return model;
}

RunOptions with_model(const fs::path& model) { return {.cwd = std::nullopt, .env = {{"ARVELLE_SPHINX_MODEL_DIR", model.string()}}}; }

TEST(Health, ReadyWithTheInstalledModel) {
  const ProgramRun run = run_sidecar({"--health"});
  EXPECT_TRUE(run.exited && run.code == 0) << run.describe();
  EXPECT_EQ(run.out, "");
}

struct Breakage {
  std::string name;
  std::function<void(const fs::path& model)> apply;
  std::string reason;
};

const std::vector<Breakage>& breakages() {
  static const std::vector<Breakage> list{
      {"no-model-definition", [](const fs::path& m) { fs::remove(m / "en-us" / "mdef"); }, "mdef"},
      {"no-transition-matrices", [](const fs::path& m) { fs::remove(m / "en-us" / "transition_matrices"); },
       "No tmat file specified"},
      {"language-model-not-a-model",
       [](const fs::path& m) {
         fs::remove(m / "en-us.lm.bin");
         write_file(m / "en-us.lm.bin", "garbage\n");
       },
       "is not a dump file"},
      {"no-language-model", [](const fs::path& m) { fs::remove(m / "en-us.lm.bin"); }, "language model not found"},
      {"no-dictionary", [](const fs::path& m) { fs::remove(m / "cmudict-en-us.dict"); },
       "pronunciation dictionary not found"},
      {"no-model-folder", [](const fs::path& m) { fs::remove_all(m); }, "acoustic model not found"},
  };
  return list;
}

// The decoder's reason is only in the engine's log, which the sidecar keeps
// off standard output; it must come out on standard error.
TEST(Health, BrokenModelFailsWithTheReason) {
  for (const auto& breakage : breakages()) {
    SCOPED_TRACE(breakage.name);
    TempDir dir;
    const fs::path model = linked_model(dir);
    breakage.apply(model);
    const ProgramRun run = run_sidecar({"--health"}, with_model(model));
    EXPECT_TRUE(run.exited) << run.describe();
    EXPECT_NE(run.code, 0) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(breakage.reason), std::string::npos)
        << "expected \"" << breakage.reason << "\"\n" << run.describe();
  }
}

TEST(Health, TranscriptionWithABrokenModelPrintsNothing) {
  TempDir dir;
  const fs::path model = linked_model(dir);
  fs::remove(model / "en-us" / "mdef");
  const auto wav = dir / "tone.wav";
  run_tool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav.string(), "synth", "0.5", "sine", "300"});
  const ProgramRun run = run_sidecar({"--audio-path", wav.string(), "--model", "base"}, with_model(model));
  EXPECT_TRUE(run.exited && run.code != 0) << run.describe();
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("mdef"), std::string::npos) << run.describe();
}

}  // namespace
}  // namespace arvelle::test
