// The sidecar as the backend uses it: audio extracted from a clip by
// `extract_audio`, then recognised through `transcribe_audio`, both over the
// headless bridge, with the sidecar found in the build's resource folder.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sidecar_support.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

constexpr double kHeardThreshold = 0.6;
// The clip's sound goes through AAC and back, which shifts it a little.
constexpr std::int64_t kBoundaryToleranceMs = 300;

HeadlessOptions isolated(const TempDir& home) {
  HeadlessOptions options;
  options.env = {{"HOME", (home / "home").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_DOCUMENTS_DIR", (home / "documents").string()}};
  // Any override of the resource or model folder in the caller's environment would otherwise be
  // inherited by the backend and change which sidecar or model it uses.
  options.unset_env = {"ARVELLE_RESOURCE_DIR", "ARVELLE_SPHINX_MODEL_DIR"};
  return options;
}

// The bridge's answer line for `id`, with its keys in the order written.
nlohmann::ordered_json ordered_reply(Headless& backend, const Json& id) {
  // Each line of standard output is parsed without exceptions, so lines that are not JSON become
  // discarded values and are skipped; the first object whose "id" equals `id` is returned.
  std::istringstream lines(backend.raw_stdout());
  std::string line;
  while (std::getline(lines, line)) {
    auto value = nlohmann::ordered_json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("id") && value["id"] == id) return value;
  }
  // Reaching here means no line carried the id, even though `wait_reply` returned for it.
  throw std::runtime_error("no answer line for id " + id.dump());
}

// Waits up to 120 seconds for the reply, then reads it again from the raw output as an ordered
// object so that `keys_of` can check the order in which the bridge wrote the keys.
nlohmann::ordered_json call_ordered(Headless& backend, const std::string& cmd, const Json& args) {
  const Json id = backend.send(cmd, args);
  backend.wait_reply(id, std::chrono::seconds(120));
  return ordered_reply(backend, id);
}

// Because the object is ordered_json, the keys come back in the order they were written, not
// sorted.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Matches only this exact error text, so any other failure still reaches the assertions below
// instead of skipping the test.
bool command_missing(const nlohmann::ordered_json& reply, const std::string& cmd) {
  return reply.contains("error") && reply["error"] == "command " + cmd + " not found";
}

TEST(ThroughTheBackend, ExtractedAudioOfAClipIsTranscribed) {
  TempDir dir;
  const SpeechClip speech = make_speech_clip(dir.path());
  const auto clip = dir / "clip.mp4";
  // The colour source never ends by itself; `-shortest` stops the clip with the speech track,
  // which is encoded as 44.1 kHz stereo AAC so that extraction has to resample and downmix it.
  run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=navy:s=160x120:r=10", "-i",
            speech.wav.string(), "-shortest", "-c:v", "mpeg4", "-c:a", "aac", "-ar", "44100", "-ac", "2",
            clip.string()});

  // Points the home and XDG folders into the test's own temporary folder, so the backend reads and
  // writes nothing of the user running the tests.
  Headless backend(isolated(dir));
  const auto health = call_ordered(backend, "check_whisper", Json::object());
  if (command_missing(health, "check_whisper")) GTEST_SKIP() << "this backend has no transcription commands yet";
  ASSERT_TRUE(health.contains("ok")) << health;
  // The whole health object is compared at once, so both the key order and the two null fields
  // must match.
  EXPECT_EQ(health["ok"], nlohmann::ordered_json::parse(R"({"available":true,"error":null,"python_version":null})"));

  const auto extracted = call_ordered(
      backend, "extract_audio",
      {{"filePath", clip.string()}, {"outputDir", (dir / "media").string()}, {"fileId", "clip"}});
  if (command_missing(extracted, "extract_audio")) GTEST_SKIP() << "this backend cannot extract audio yet";
  ASSERT_TRUE(extracted.contains("ok")) << extracted;
  const std::string audio = extracted["ok"]["output_path"];

  struct Case {
    Json model;
    std::string reported;
  };
  // An explicit "small" must be reported back unchanged, and a null model must be reported as
  // "base".
  for (const auto& c : std::vector<Case>{{"small", "small"}, {nullptr, "base"}}) {
    SCOPED_TRACE("model " + c.model.dump());
    const auto reply = call_ordered(backend, "transcribe_audio", {{"audioPath", audio}, {"model", c.model}});
    ASSERT_TRUE(reply.contains("ok")) << reply;
    const auto& result = reply["ok"];
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"segments", "duration_ms", "language_code", "model"}));
    EXPECT_EQ(result["language_code"], "en");
    EXPECT_EQ(result["model"], c.reported);
    // The 100 ms allowance covers the AAC encode and decode, which can shift the length of the
    // audio.
    EXPECT_NEAR(result["duration_ms"].get<std::int64_t>(), static_cast<std::int64_t>(speech.duration_ms), 100);
    // This is an ASSERT so that indexing the segments below never goes past the end of the array.
    ASSERT_EQ(result["segments"].size(), speech.spans_ms.size()) << result;
    for (std::size_t i = 0; i < speech.spans_ms.size(); ++i) {
      const auto& segment = result["segments"][i];
      EXPECT_EQ(keys_of(segment), (std::vector<std::string>{"start_ms", "end_ms", "text"}));
      EXPECT_NEAR(segment["start_ms"].get<std::int64_t>(), static_cast<std::int64_t>(speech.spans_ms[i].first),
                  kBoundaryToleranceMs);
      EXPECT_NEAR(segment["end_ms"].get<std::int64_t>(), static_cast<std::int64_t>(speech.spans_ms[i].second),
                  kBoundaryToleranceMs);
    }
    // The recognised words must match at least 60% of the spoken words in order; for example, 14
    // of the clip's 22 words gives about 0.64, which passes.
    EXPECT_GE(aligned_share(speech.words, heard_words(result)), kHeardThreshold) << result;
  }
}

}  // namespace
}  // namespace arvelle::test
