// fetch_youtube_captions through the headless backend on WebVTT files of
// every awkward kind (markup, entities, CRLF and lone CR, odd time stamps,
// empty and repeated cues, JSON escapes, a byte-order mark). The answer and
// the saved JSON file must stay byte for byte what the reader has always
// produced: the page and older projects read them back.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"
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

TEST_F(CaptionsGolden, AnswerAndSavedFileKeepTheirBytes) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kGolden))
    if (e.path().extension() == ".vtt") names.push_back(e.path().stem());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 15u);

  // The address names the prepared file; the fake tool writes it where
  // yt-dlp would.
  Headless h(isolated(home, fake_ytdlp(R"(
while [ "$1" != "-o" ]; do shift; done
out="$2"; shift 2
[ "$1" = "--" ] && shift
cp "$1" "$out.en.vtt"
)")));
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

}  // namespace
}  // namespace arvelle::test
