// The WebVTT reader that turns a caption file into timed text segments.
#include <gtest/gtest.h>

#include "media/youtube_captions.hpp"

namespace arvelle {
namespace {

// A time stamp has two or three colon pieces; other counts give 0. The digits after the first dot
// of the last piece are added as a count of milliseconds, so ".5" and ".05" both add 5, and pieces
// after a second dot are dropped. Each piece is read on its own with at most one '+'. A bad piece,
// or one beyond 64 bits, counts as 0 without voiding the others. For example, "01:02:03.456" is
// (1*3600 + 2*60 + 3)*1000 + 456 = 3723456.
TEST(VttTimestamp, ReadsHoursMinutesSecondsAndMilliseconds) {
  struct Case {
    const char* text;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {"01:02:03.456", 3723456},
      {"02:03.456", 123456},
      {"00:00:01", 1000},
      {"00:00:01.5", 1005},   // the fraction's digits are whole milliseconds
      {"00:00:01.05", 1005},
      {"00:00:01.500", 1500},
      {"00:00:01.500.9", 1500},  // pieces after a second dot are ignored
      {"1:2:3:4", 0},
      {"90", 0},
      {"00:xx:05.000", 5000},  // a bad piece counts 0 on its own
      {"+1:00.000", 60000},
      {"-1:00.000", 0},
      {"++1:00.000", 0},
      {"", 0},
      {"00:99999999999999999999:01.000", 1000},  // beyond 64 bits counts 0
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vtt_timestamp(c.text), c.ms) << c.text;
}

// The expected value uses the same u64 multiplications, so this pins modular wrapping rather than
// saturation.
TEST(VttTimestamp, WrapsOnOverflow) {
  // 18446744073709551615 hours: the arithmetic is on u64 and wraps.
  const std::uint64_t h = UINT64_MAX;
  EXPECT_EQ(parse_vtt_timestamp("18446744073709551615:00:00.000"), h * 3600 * 1000);
}

// A named caption file and the segments it should give.
struct CueCase {
  const char* name;
  std::string text;
  std::vector<CaptionSegment> expected;
};

// Segments are compared through this text, so a failure prints both lists in full as "{start, end,
// 'text'}" entries.
std::string describe(const std::vector<CaptionSegment>& segments) {
  std::string out;
  for (const auto& s : segments)
    out += "{" + std::to_string(s.start_ms) + ", " + std::to_string(s.end_ms) + ", '" + s.text + "'} ";
  return out;
}

// A timing line is one that splits into exactly two parts around "-->". The start is the trimmed
// left part and the end is the first word after the arrow, which drops settings. Text runs to the
// next empty line and has <...> markup removed, is trimmed, and its lines are joined with single
// spaces. Inside cue text the '>' of an arrow is removed like markup, which is why "-->" becomes
// "--". Rolling auto captions are kept cue by cue, so repeated lines are not merged.
TEST(VttCues, TableOfFiles) {
  const CueCase cases[] = {
      {"settings after the end, markup and padded lines",
       "WEBVTT\n\n00:00:01.000 --> 00:00:04.000 align:start position:0%\nHello <c>world</c>\n again \n\n",
       {{1000, 4000, "Hello world again"}}},
      {"windows line endings",
       "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:04.000 align:start position:0%\r\nHello <c>world</c>\r\n again \r\n\r\n",
       {{1000, 4000, "Hello world again"}}},
      {"markup-only and space-only cues are dropped",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n<c></c>\n\n00:02.000 --> 00:03.000\n   \n\n00:03.000 --> 00:04.000\nkept\n",
       {{3000, 4000, "kept"}}},
      {"a line with two arrows is skipped, one without spaces is read",
       "00:01.000 --> 00:02.000 --> x\nskipped\n\n00:01.000-->00:02.000\nread\n",
       {{1000, 2000, "read"}}},
      {"a timing line right after cue text is text of that cue",
       "00:00:01.000 --> 00:00:02.000\nA\n00:00:02.000 --> 00:00:03.000\nB\n",
       {{1000, 2000, "A 00:00:02.000 -- 00:00:03.000 B"}}},
      {"header, identifiers, notes and style blocks are passed over",
       "WEBVTT\nKind: captions\nLanguage: en\n\nSTYLE\n::cue { color: red }\n\nNOTE a note\n\ncue-1\n"
       "00:00:05.000 --> 00:00:06.000\nfive\n",
       {{5000, 6000, "five"}}},
      {"a '<' without '>' drops only the rest of its own line",
       "00:01.000 --> 00:02.000\nbefore <never closed\nnext line\n",
       {{1000, 2000, "before next line"}}},
      {"entities stay as written",
       "00:01.000 --> 00:02.000\nfish &amp; chips\n",
       {{1000, 2000, "fish &amp; chips"}}},
      {"unicode white space is trimmed",
       "00:01.000 --> 00:02.000\n\u00a0\u3000caf\u00e9\u2003\n",
       {{1000, 2000, "caf\u00e9"}}},
      {"an end without a time stamp reads 0, an end before its start stays",
       "00:05.000 -->\nno end\n\n00:09.000 --> 00:03.000\nbackwards\n",
       {{5000, 0, "no end"}, {9000, 3000, "backwards"}}},
      {"the last cue may end without a line feed",
       "00:01.000 --> 00:02.000\nlast",
       {{1000, 2000, "last"}}},
      {"auto captions: inline timing tags and rolling repeated lines",
       "WEBVTT\nKind: captions\nLanguage: en\n\n"
       "00:00:00.160 --> 00:00:02.270 align:start position:0%\n \n"
       "hello<00:00:00.480><c> everyone</c><00:00:00.880><c> welcome</c>\n\n"
       "00:00:02.270 --> 00:00:02.280 align:start position:0%\nhello everyone welcome\n \n\n"
       "00:00:02.280 --> 00:00:04.630 align:start position:0%\nhello everyone welcome\n"
       "to<00:00:02.639><c> the</c><00:00:02.960><c> show</c>\n\n",
       {{160, 2270, "hello everyone welcome"},
        {2270, 2280, "hello everyone welcome"},
        {2280, 4630, "hello everyone welcome to the show"}}},
      {"no cues at all", "WEBVTT\n\n", {}},
  };
  for (const auto& c : cases) {
    const auto got = parse_vtt_cues(c.text);
    EXPECT_EQ(describe(got), describe(c.expected)) << c.name;
  }
}

// Bytes that are not UTF-8 are copied as they are; trimming removes only decoded white space. So
// the incomplete sequence at the end of the line stays, while the spaces around "text" are kept
// inside it.
TEST(VttCues, InvalidBytesDoNotStopTheReader) {
  // The command checks the file is UTF-8 first; the reader still copes.
  const auto got = parse_vtt_cues("00:01.000 --> 00:02.000\n\xff\xfe text \xe2\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "\xff\xfe text \xe2");
}

}  // namespace
}  // namespace arvelle
