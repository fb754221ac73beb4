// fetch_youtube_captions through the headless backend on WebVTT files of
// every awkward kind (markup, entities, CRLF and lone CR, odd time stamps,
// empty and repeated cues, JSON escapes, a byte-order mark). The answer and
// the saved JSON file must stay byte for byte what the reader has always
// produced: the page and older projects read them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "fixtures.hpp"
#include "vtt_reference.hpp"
#include "youtube_fixture.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(ARVELLE_SOURCE_DIR) / "tests/youtube/captions_golden";

// The bytes of the "ok" value in the answer line of `id`, as the bridge
// printed them.
std::string raw_ok(const std::string& raw_stdout, long id) {
  const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":";
  size_t start = 0;
  while (start < raw_stdout.size()) {
    size_t end = raw_stdout.find('\n', start);
    if (end == std::string::npos) end = raw_stdout.size();
    const std::string_view line(raw_stdout.data() + start, end - start);
    if (line.starts_with(head) && line.ends_with("}"))
      return std::string(line.substr(head.size(), line.size() - head.size() - 1));
    start = end + 1;
  }
  return "<no answer line for id " + std::to_string(id) + ">";
}

class CaptionsGolden : public YoutubeTest {};

// The address names the prepared file; the fake tool writes it where
// yt-dlp would.
constexpr const char* kCopyTheAddressedFile = R"(
while [ "$1" != "-o" ]; do shift; done
out="$2"; shift 2
[ "$1" = "--" ] && shift
cp "$1" "$out.en.vtt"
)";

TEST_F(CaptionsGolden, AnswerAndSavedFileKeepTheirBytes) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kGolden))
    if (e.path().extension() == ".vtt") names.push_back(e.path().stem());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 15u);

  Headless h(isolated(home, fake_ytdlp(kCopyTheAddressedFile)));
  for (const auto& name : names) {
    const fs::path out = work / "out" / name;
    const Json reply = h.call("fetch_youtube_captions", {{"url", (kGolden / (name + ".vtt")).string()},
                                                         {"outputDir", out.string()},
                                                         {"fileId", "g"}});
    ASSERT_TRUE(reply.contains("ok")) << name << ": " << reply.dump();
    EXPECT_EQ(raw_ok(h.raw_stdout(), reply["id"].get<long>()), read_file(kGolden / (name + ".answer"))) << name;
    EXPECT_EQ(read_file(out / "g-closed-captions.json"), read_file(kGolden / (name + ".json"))) << name;
    EXPECT_EQ(read_file(out / "g-closed-captions.vtt"), read_file(kGolden / (name + ".vtt"))) << name;
  }
}

// Rolling auto-caption cues with everything the reader looks at, one cue
// whose text is far longer than a block of the command's reading, and a
// long run without any cue at the end.
std::string large_auto_captions() {
  std::string text = "WEBVTT\r\nKind: captions\r\nLanguage: en\r\n\r\n";
  append_rolling_cues(text, 3u << 20);
  text += "00:59:59.000 --> 01:00:00.000\na line " + std::string(3u << 20, 'w') + " that never ends\n\n";
  append_rolling_cues(text, 3u << 20, 2400);
  for (int i = 0; i < 40000; ++i) text += "NOTE nothing here but words, " + std::to_string(i) + "\n\n";
  return text;
}

// One short word a cue, four cues a second.
std::string dense_short_cues() {
  std::string text = "WEBVTT\n\n";
  char cue[96];
  for (unsigned i = 0; text.size() < (6u << 20); ++i) {
    const unsigned ms = i * 250, to = ms + 250;
    std::snprintf(cue, sizeof cue, "%02u:%02u.%03u --> %02u:%02u.%03u\n%s\n\n", ms / 60000, ms / 1000 % 60, ms % 1000,
                  to / 60000, to / 1000 % 60, to % 1000, i % 3 ? "so" : "<c>go</c>");
    text += cue;
  }
  return text;
}

// Files of many blocks of the command's reading give the answer and the
// saved file that the reference gives, byte for byte.
TEST_F(CaptionsGolden, LargeAndDenseFilesAnswerAsTheReference) {
  Headless h(isolated(home, fake_ytdlp(kCopyTheAddressedFile)));
  const std::pair<const char*, std::string> files[] = {{"auto", large_auto_captions()}, {"dense", dense_short_cues()}};
  for (const auto& [name, text] : files) {
    const fs::path source = work / (std::string(name) + ".vtt");
    write_file(source, text);
    const auto expected = reference::cues(text);
    ASSERT_GT(expected.size(), 1000u) << name;
    const fs::path out = work / "large" / name;
    const Json reply =
        h.call("fetch_youtube_captions", {{"url", source.string()}, {"outputDir", out.string()}, {"fileId", "g"}});
    ASSERT_TRUE(reply.contains("ok")) << name << ": " << reply.dump().substr(0, 400);
    EXPECT_TRUE(raw_ok(h.raw_stdout(), reply["id"].get<long>()) == reference::answer_text(expected)) << name;
    EXPECT_TRUE(read_file(out / "g-closed-captions.json") == reference::file_text(expected)) << name;
    EXPECT_TRUE(read_file(out / "g-closed-captions.vtt") == text) << name;
  }
}

}  // namespace
}  // namespace arvelle::test
