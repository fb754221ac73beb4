// The WebVTT reader and the saved captions text against a plain reference:
// the straightforward form of the same rules (every line split out first,
// every piece a new string, the saved text by the JSON writer), on
// generated files of every shape, read whole and in blocks, and on large
// auto-caption tracks.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>

#include "core/file_io.hpp"

#include "media/youtube_captions.hpp"
#include "vtt_reference.hpp"

namespace arvelle {
namespace {

namespace reference = test::reference;

std::string describe(const std::vector<CaptionSegment>& segments) {
  std::string out;
  for (const auto& s : segments)
    out += "{" + std::to_string(s.start_ms) + ", " + std::to_string(s.end_ms) + ", '" + s.text + "'}\n";
  return out;
}

YoutubeCaptions captions_of(std::vector<CaptionSegment> segments) {
  YoutubeCaptions c;
  c.duration_ms = segments.empty() ? 0 : segments.back().end_ms;
  c.segments = std::move(segments);
  return c;
}

// Files made of pieces that each rule of the reader looks at: arrows,
// time stamps good and bad, markup, white space of both kinds, line ends,
// control characters and characters beyond ASCII.
std::string generated_file(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "WEBVTT", "-->", " --> ", "--->", "-- >", "00:00:01.000", "01:02:03.456", "1:2:3:4", "00:xx:05", "+1:00.5",
      "-1:00", "99999999999999999999:00:01", ".", "..", ":", "::", "<c>", "</c>", "<00:00:01.120>", "<", ">",
      "<v Speaker>", "&amp;", "word", "two words", " ", "  ", "\t", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\x83",
      "\xc2\x85", "\xef\xbb\xbf", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "\"", "\\", "\x01", "\x1f", "\x7f",
      std::string(1, '\0'), "\x0b", "\x0c", "\b", "\r", "\n", "\n", "\n", "\r\n", "\r\n", "\n\n",
      "align:start position:0%", "NOTE", "STYLE", "00:00:01.000 --> 00:00:04.000", "12:34:56.789 --> 98:76:54.321",
      "00:00:01.000 --> 00:00:04.000 ", "00:00:01.000 --> 00:00:04.000\xc2\xa0", "00:00:01.000 --> 00:0a:04.000",
      "00:00:01.000 -->  00:00:04.000", "00:00:01.00 --> 00:00:04.000", "00:00:01,000 --> 00:00:04.000",
      "123:00:01.000 --> 9999999999:00:04.000", "12345678901:00:01.000 --> 00:00:04.000", "1:00:01.000 --> 0:00:04.000",
  };
  std::string text;
  const size_t count = random() % 200;
  for (size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
  return text;
}

TEST(VttReference, GeneratedFilesReadAndSaveAsTheReferenceDoes) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = generated_file(random);
    const auto expected = reference::cues(text);
    const auto got = parse_vtt_cues(text);
    ASSERT_EQ(describe(got), describe(expected)) << "round " << round;
    auto saved = captions_file_text(captions_of(got));
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(*saved, reference::file_text(expected)) << "round " << round;
  }
}

// A text read in parts, each begun after an empty line, gives the cues of
// the text read whole: empty lines of both kinds, lone carriage returns and
// timing lines inside cue text at every place a part may begin.
TEST(VttReference, ReadInPartsAsWhole) {
  std::mt19937 random(31);
  for (int round = 0; round < 3000; ++round) {
    std::string text = generated_file(random);
    text += generated_file(random) + "\n\n" + generated_file(random) + "\n\r\n" + generated_file(random);
    const auto expected = describe(reference::cues(text));
    for (size_t pieces : {2, 3, 5, 8, 64}) ASSERT_EQ(describe(parse_vtt_cues(text, pieces)), expected) << round;
  }
}

// A descriptor of a file in memory holding `text`.
Fd file_of(const std::string& text) {
  Fd fd(::memfd_create("vtt", MFD_CLOEXEC));
  if (fd && !write_all(fd.get(), text)) return Fd();
  return fd;
}

// The file read in blocks, as the command reads it, gives the cues of the
// text read whole, and the end of the last cue, found from the end of the
// file, is that of the last of them: blocks far smaller than a cue, cues
// and empty lines across every edge of a block, and long runs without a
// cue at the end that the search from the end has to go back over.
TEST(VttReference, ReadInBlocksAsWhole) {
  std::mt19937 random(97);
  for (int round = 0; round < 1500; ++round) {
    std::string text = generated_file(random);
    text += "\n\n" + generated_file(random) + "\n\r\n" + generated_file(random);
    if (round % 3 == 0) text += "\n\nNOTE " + std::string(random() % 300, 'x') + "\n\n" + generated_file(random);
    const auto expected = reference::cues(text);
    const Fd fd = file_of(text);
    ASSERT_TRUE(fd);
    for (size_t block : {1, 2, 5, 16, 64, 4096}) {
      auto got = read_vtt_cues(fd.get(), block);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(describe(*got), describe(expected)) << "round " << round << ", blocks of " << block;
      auto last = last_vtt_cue_end(fd.get(), block);
      ASSERT_TRUE(last) << last.error();
      ASSERT_EQ(*last, expected.empty() ? 0 : expected.back().end_ms) << "round " << round << ", blocks of " << block;
    }
  }
}

TEST(VttReference, TimeStampsReadAsTheReferenceDoes) {
  std::mt19937 random(7);
  const std::string alphabet = "0123456789::..+-x ";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t n = random() % 24; n > 0; --n) text += alphabet[random() % alphabet.size()];
    ASSERT_EQ(parse_vtt_timestamp(text), reference::timestamp(text)) << "'" << text << "'";
  }
}

TEST(VttReference, LargeAutoCaptionTrack) {
  // Some 8 MB of the rolling, word-timed cues YouTube writes.
  std::string text = "WEBVTT\nKind: captions\nLanguage: en\n\n";
  test::append_rolling_cues(text, 8u << 20);
  const auto expected = reference::cues(text);
  const auto got = parse_vtt_cues(text);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(describe(got), describe(expected));
  EXPECT_EQ(describe(parse_vtt_cues(text, 7)), describe(expected));
  auto saved = captions_file_text(captions_of(got));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, reference::file_text(expected));
}

TEST(CaptionsFileText, TextThatIsNotUtf8IsRefusedAsTheJsonWriterRefusesIt) {
  auto saved = captions_file_text(captions_of({{1, 2, "ok"}, {3, 4, "bad \xff byte"}}));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("invalid UTF-8 byte"), std::string::npos) << saved.error();
}

TEST(CaptionsJson, TheAnswerHasTheKeysInOrderAndMovesTheTexts) {
  const OJson answer = to_json(captions_of({{1000, 2000, "a"}, {2000, 3000, "b \"q\""}}));
  EXPECT_EQ(answer.dump(),
            R"({"duration_ms":3000,"language_code":"en","segments":[{"start_ms":1000,"end_ms":2000,"text":"a"},)"
            R"({"start_ms":2000,"end_ms":3000,"text":"b \"q\""}]})");
}

}  // namespace
}  // namespace arvelle
