// The small readers behind the YouTube commands: yt-dlp's JSON fields, its
// progress lines, the download's leftovers, frame times and number texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/media_files.hpp"
#include "media/numbers.hpp"
#include "media/youtube_common.hpp"
#include "media/youtube_download.hpp"
#include "media/youtube_frames.hpp"
#include "media/youtube_metadata.hpp"

namespace arvelle {
namespace {

// Each row reads one yt-dlp JSON document, turns the metadata back into ordered JSON and checks a
// single key. Durations are seconds turned into whole milliseconds by truncation: 12.3456 s gives
// 12345 ms, not 12346. 1e300 s gives the largest u64 rather than wrapping. Negative, null, string
// or missing durations give 0. A missing or null channel falls back to uploader, a non-string
// channel gives "", and language defaults to "en". has_captions is true when automatic_captions or
// subtitles is an object with at least one key, even one holding an empty list. An array there
// counts as nothing.
TEST(YoutubeMetadataFields, TakeDefaultsForMissingOrMistypedFields) {
  struct Case {
    const char* doc;
    const char* key;
    OJson expected;
  };
  const Case cases[] = {
      {R"({"duration": 2})", "duration_ms", 2000},
      {R"({"duration": 12.3456})", "duration_ms", 12345},  // truncated, not rounded
      {R"({"duration": -5})", "duration_ms", 0},
      {R"({"duration": null})", "duration_ms", 0},
      {R"({"duration": "12"})", "duration_ms", 0},
      {R"({"duration": 1e300})", "duration_ms", std::numeric_limits<std::uint64_t>::max()},
      {R"({})", "duration_ms", 0},
      {R"({"channel": null, "uploader": "Some Name"})", "channel", "Some Name"},
      {R"({"channel": "Chan", "uploader": "Some Name"})", "channel", "Chan"},
      {R"({"channel": 5})", "channel", ""},
      {R"({"language": null})", "language_code", "en"},
      {R"({})", "language_code", "en"},
      {R"({"language": "de"})", "language_code", "de"},
      {R"({"automatic_captions": {}, "subtitles": {"de": [{"ext": "vtt"}]}})", "has_captions", true},
      {R"({"automatic_captions": {"en": []}})", "has_captions", true},
      {R"({"automatic_captions": {}, "subtitles": {}})", "has_captions", false},
      {R"({})", "has_captions", false},
      {R"({"automatic_captions": ["en"], "subtitles": {"en": []}})", "has_captions", true},
      {R"({"automatic_captions": ["en"]})", "has_captions", false},
      {R"({"id": ["x"]})", "video_id", ""},
      {R"({"title": "  padded  "})", "title", "  padded  "},  // copied unchanged
      {R"([1, 2])", "video_id", ""},
  };
  for (const auto& c : cases) {
    // The failing document is streamed with the message, so a failed row can be told from the
    // others.
    const OJson got = to_json(youtube_metadata_from_json(Json::parse(c.doc)));
    EXPECT_EQ(got[c.key], c.expected) << c.doc;
  }
}

// dump() of ordered JSON keeps insertion order, so this pins the key order of to_json. The same
// document also shows uploader filling channel, 61.5 s becoming 61500 ms and a subtitles key
// setting has_captions.
TEST(YoutubeMetadataFields, KeysInDeclaredOrder) {
  const auto doc = Json::parse(R"({"id": "abc", "title": "T", "description": "D", "uploader": "U",
    "channel_id": "UC1", "duration": 61.5, "thumbnail": "https://i.example/x.jpg", "subtitles": {"en": []},
    "language": "fr"})");
  EXPECT_EQ(to_json(youtube_metadata_from_json(doc)).dump(),
            R"({"video_id":"abc","title":"T","description":"D","channel":"U","channel_id":"UC1",)"
            R"("duration_ms":61500,"thumbnail_url":"https://i.example/x.jpg","has_captions":true,)"
            R"("language_code":"fr"})");
}

// Only a line whose trimmed text starts with lowercase "arvprog:" is read. The rest must be a
// number the decimal reader accepts, with optional spaces and trailing '%' signs. "5%%" still
// gives 5 and a space may come before the sign, as in "1e1 %". No range is enforced, so "150"
// gives 150. Hex text, trailing letters, "N/A" or nothing after the marker give no value.
TEST(ArvprogPercent, ReadsMarkedLinesOnly) {
  struct Case {
    const char* line;
    std::optional<double> percent;
  };
  const Case cases[] = {
      {"arvprog:  45.3%", 45.3}, {"  arvprog:100%  ", 100.0}, {"arvprog:N/A", std::nullopt},
      {"[download] 45.3%", std::nullopt}, {"ARVPROG:5%", std::nullopt}, {"arvprog:5%%", 5.0},
      {"arvprog:", std::nullopt}, {"arvprog:150", 150.0}, {"arvprog: 1e1 %", 10.0},
      {"arvprog:0x10", std::nullopt}, {"arvprog:+7.5%", 7.5}, {"arvprog:12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_arvprog_percent(c.line), c.percent) << c.line;
  // Infinity is taken as a percent too; it is checked with isinf so the row only needs the value
  // to be non-finite and positive or negative.
  EXPECT_TRUE(std::isinf(*parse_arvprog_percent("arvprog:inf%")));
}

// Only a bare extension after "<id>-source-video." counts as a finished download, even one like
// "f4v". Any name with a further dot or prefix is a leftover, such as a format piece "f137.mp4", a
// ".part" or ".ytdl" file, a fragment suffix or "temp.mp4".
TEST(DownloadLeftovers, OnlyFinishedFilesCount) {
  struct Case {
    const char* rest;  // the name after "<id>-source-video."
    bool leftover;
  };
  const Case cases[] = {
      {"mp4", false}, {"webm", false}, {"mkv", false}, {"f4v", false},
      {"mp4.part", true}, {"webm.part", true}, {"mp4.ytdl", true}, {"f137.mp4", true},
      {"f251.webm.part", true}, {"f4.mp4", true}, {"mp4.part-Frag7", true}, {"temp.mp4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_download_leftover(c.rest), c.leftover) << c.rest;
}

// Times start at 0 and the interval is added to a running sum while the sum stays below the
// duration. 25 with 10 gives 0, 10, 20. 20 with 10 stops before 20, since 20 is not below 20. A
// duration shorter than one interval still gives the frame at 0. The last row's fourth time is the
// double sum 0.1 + 0.1 + 0.1.
TEST(StreamFrameTimes, AddTheIntervalWhileBelowTheDuration) {
  struct Case {
    double duration, interval;
    std::vector<double> times;
  };
  const Case cases[] = {
      {25, 10, {0, 10, 20}},
      {20, 10, {0, 10}},
      {0.5, 10, {0}},
      {0.35, 0.1, {0, 0.1, 0.2, 0.30000000000000004}},  // accumulated, not k * interval
  };
  for (const auto& c : cases) {
    auto got = stream_frame_times(c.duration, c.interval);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.times) << c.duration << " / " << c.interval;
  }
}

// Both refusals carry the same error text, whether the sum would never reach the duration or the
// count is merely too large.
TEST(StreamFrameTimes, RefuseEndlessOrHugeLists) {
  // 1e-300 no longer moves a running time of 1e6 forward; 0.001 over a day
  // asks for millions of ffmpeg runs.
  for (const auto& [duration, interval] : {std::pair{2e6, 1e-300}, std::pair{86400.0, 0.001}}) {
    auto got = stream_frame_times(duration, interval);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("more than 100000 frames"), std::string::npos) << got.error();
  }
  // 100000 s at 1 s gives the times 0 to 99999, exactly 100000 entries, which is still accepted;
  // so the limit refuses only counts beyond kFrameLimit.
  auto at_cap = stream_frame_times(100000, 1);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), kFrameLimit);
}

// The text is the shortest digits that read back to the same double, always in fixed notation,
// even for 1e21 and 1e-7. Negative zero keeps its sign, and non-finite values are spelled inf,
// -inf and NaN.
TEST(NumberTexts, ShortestDecimalWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"}, {10, "10"}, {12.5, "12.5"}, {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"}, {-0.0, "-0"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.text);
}

// The whole text must be one number: an optional single sign, digits with an optional fraction or
// exponent, or the words for NaN and infinity. A leading space, a hex float, "nan(1)" or a doubled
// sign fail. Out-of-range exponents do not fail: they become infinity or 0.
TEST(NumberTexts, DecimalReaderAsTheUsualConversion) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"12.3456", 12.3456}, {"+2", 2.0}, {"-1", -1.0}, {"1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0},
      {"N/A", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt}, {"0x1p3", std::nullopt},
      {"+-1", std::nullopt}, {"1e999", std::numeric_limits<double>::infinity()}, {"1e-999", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_f64(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  EXPECT_TRUE(std::isinf(*parse_f64("-infinity")));
  EXPECT_FALSE(parse_f64("nan(1)"));
}

// Every '%' of the folder is doubled so yt-dlp's output template reads it literally. The argument
// list puts "--" before the address, so an address beginning with '-' is never read as an option.
TEST(OutputTemplate, PercentSignsOfTheFolderAreDoubled) {
  EXPECT_EQ(escape_percent("/tmp/a%(id)s/b%"), "/tmp/a%%(id)s/b%%");
  EXPECT_EQ(escape_percent("/plain/dir"), "/plain/dir");
  EXPECT_EQ(ytdlp_argv({"-g"}, "-x"), (std::vector<std::string>{"yt-dlp", "-g", "--", "-x"}));
}

}  // namespace
}  // namespace arvelle
