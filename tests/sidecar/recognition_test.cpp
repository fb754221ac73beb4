// What the sidecar hears: sentences split at pauses with their words and
// times, and nothing in reversed speech, silence or noise.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sidecar_support.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

// Measured on this clip: every model name hears all of its 22 words in
// order, and on a longer story about nine in ten; reversed speech reaches at
// most about one in eight. Half-way between keeps the check steady yet
// catches a recogniser that has lost its language model or its timing.
constexpr double kHeardThreshold = 0.6;
constexpr double kReversedCeiling = 0.3;
// Utterance bounds come from word times at 10 ms a frame; the voice detector
// and the word ends may shift them a little.
constexpr std::int64_t kBoundaryToleranceMs = 300;

class Recognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    clip_ = std::make_unique<SpeechClip>(make_speech_clip(dir_->path()));
  }
  static void TearDownTestSuite() {
    clip_.reset();
    dir_.reset();
  }
  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<SpeechClip> clip_;
};
std::unique_ptr<TempDir> Recognition::dir_;
std::unique_ptr<SpeechClip> Recognition::clip_;

class RecognitionByModel : public Recognition, public ::testing::WithParamInterface<std::string> {};

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_P(RecognitionByModel, OneSegmentPerSentenceWithItsWordsAndTimes) {
  const std::string model = GetParam();
  const ProgramRun run = run_sidecar({"--audio-path", clip_->wav.string(), "--model", model});
  ASSERT_TRUE(run.exited && run.code == 0) << run.describe();
  const auto result = parse_output(run);

  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"segments", "duration_ms", "language_code", "model"}));
  EXPECT_EQ(result["duration_ms"], clip_->duration_ms);
  EXPECT_EQ(result["language_code"], "en");
  EXPECT_EQ(result["model"], model);

  const auto& segments = result["segments"];
  ASSERT_TRUE(segments.is_array());
  ASSERT_EQ(segments.size(), clip_->spans_ms.size()) << run.out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    EXPECT_EQ(keys_of(segment), (std::vector<std::string>{"start_ms", "end_ms", "text"}));
    ASSERT_TRUE(segment["start_ms"].is_number_unsigned() && segment["end_ms"].is_number_unsigned()) << segment;
    const auto start = segment["start_ms"].get<std::int64_t>();
    const auto end = segment["end_ms"].get<std::int64_t>();
    const auto [spoken_start, spoken_end] = clip_->spans_ms[i];
    EXPECT_NEAR(start, static_cast<std::int64_t>(spoken_start), kBoundaryToleranceMs) << "segment " << i;
    EXPECT_NEAR(end, static_cast<std::int64_t>(spoken_end), kBoundaryToleranceMs) << "segment " << i;
  }
  EXPECT_GE(aligned_share(clip_->words, heard_words(result)), kHeardThreshold) << run.out;
}

INSTANTIATE_TEST_SUITE_P(EveryOfferedName, RecognitionByModel,
                         ::testing::Values("tiny", "base", "small", "medium", "large-v3"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST_F(Recognition, ReversedSpeechScoresFarBelowTheThreshold) {
  const auto reversed = dir_->path() / "reversed.wav";
  run_tool({"sox", clip_->wav.string(), reversed.string(), "reverse"});
  const ProgramRun run = run_sidecar({"--audio-path", reversed.string(), "--model", "base"});
  ASSERT_TRUE(run.exited && run.code == 0) << run.describe();
  const auto result = parse_output(run);
  EXPECT_EQ(result["duration_ms"], clip_->duration_ms);
  EXPECT_LT(aligned_share(clip_->words, heard_words(result)), kReversedCeiling) << run.out;
}

TEST(RecognitionControls, SilenceAndNoiseGiveNoSegments) {
  struct Case {
    std::string name;
    std::vector<std::string> synth;  // sox effect making three seconds
  };
  const std::vector<Case> cases{
      {"silence", {"trim", "0", "3"}},
      {"soft-white-noise", {"synth", "3", "whitenoise", "vol", "0.05"}},
      {"loud-white-noise", {"synth", "3", "whitenoise", "vol", "0.5"}},
      {"pink-noise", {"synth", "3", "pinknoise", "vol", "0.2"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wav = dir / (c.name + ".wav");
    // -R: the same noise on every run, so the result does not depend on luck.
    std::vector<std::string> argv{"sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", wav.string()};
    argv.insert(argv.end(), c.synth.begin(), c.synth.end());
    run_tool(argv);
    const ProgramRun run = run_sidecar({"--audio-path", wav.string(), "--model", "base"});
    ASSERT_TRUE(run.exited && run.code == 0) << run.describe();
    const auto result = parse_output(run);
    EXPECT_EQ(result["segments"], nlohmann::ordered_json::array()) << run.out;
    EXPECT_EQ(result["duration_ms"], 3000);
  }
}

}  // namespace
}  // namespace arvelle::test
