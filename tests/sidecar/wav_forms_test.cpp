// WAV files in the forms that writers produce around the one the backend
// asks ffmpeg for: a length left open, a file cut short, extra chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sidecar_support.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 24) & 0xFF)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A 16 kHz mono PCM file built by hand, with `extra` chunks before the data.
std::string wav_bytes(std::uint32_t samples, const std::string& extra, std::uint32_t stated_data_size) {
  std::string fmt = "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16);
  std::string data = "data" + le32(stated_data_size) + std::string(samples * 2, '\0');
  std::string body = "WAVE" + fmt + extra + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(WavForms, DurationFollowsTheSamplesActuallyThere) {
  TempDir dir;
  // ffmpeg writing to a pipe cannot go back to fill in the sizes.
  const std::string piped = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                      "anullsrc=r=16000:cl=mono", "-t", "1.5", "-c:a", "pcm_s16le", "-f", "wav",
                                      "pipe:1"});
  struct Case {
    std::string name;
    std::string bytes;
    std::uint64_t duration_ms;
  };
  const std::vector<Case> cases{
      {"piped-from-ffmpeg", piped, 1500},
      {"odd-sized-chunk-before-data", wav_bytes(16000, "junk" + le32(3) + "abc" + std::string(1, '\0'), 32000),
       1000},
      {"list-chunk-and-open-length", wav_bytes(8000, "LIST" + le32(4) + "INFO", 0xFFFFFFFFu), 500},
      {"cut-short", wav_bytes(4000, "", 32000), 250},
      {"data-shorter-than-file", wav_bytes(16000, "", 16000), 500},
      {"odd-trailing-byte", wav_bytes(8000, "", 16001) + std::string(1, '\0'), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".wav");
    write_file(path, c.bytes);
    const ProgramRun run = run_sidecar({"--audio-path", path.string(), "--model", "tiny"});
    ASSERT_TRUE(run.exited && run.code == 0) << run.describe();
    const auto result = parse_output(run);
    EXPECT_EQ(result["duration_ms"], c.duration_ms) << run.out;
    EXPECT_EQ(result["segments"], nlohmann::ordered_json::array()) << run.out;
  }
}

TEST(WavForms, PathsAreTakenVerbatimEvenWhenTheyLookLikeOptions) {
  TempDir dir;
  // Each file has its own length, so the duration shows which one was read.
  const std::vector<std::pair<std::string, std::uint64_t>> names{
      {"-speech.wav", 700}, {"--model", 900}, {"--health", 1100}, {"has space.wav", 1300}};
  for (const auto& [name, ms] : names) {
    SCOPED_TRACE(name);
    write_file(dir / name, wav_bytes(static_cast<std::uint32_t>(ms * 16), "", static_cast<std::uint32_t>(ms * 32)));
    const ProgramRun run = run_sidecar({"--audio-path", name, "--model", "tiny"}, {.cwd = dir.path(), .env = {}});
    ASSERT_TRUE(run.exited && run.code == 0) << run.describe();
    EXPECT_EQ(parse_output(run)["duration_ms"], ms);
  }
}

}  // namespace
}  // namespace arvelle::test
