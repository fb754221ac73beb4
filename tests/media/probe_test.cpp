// Media info from ffprobe and the tool check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media/numbers.hpp"
#include "media/probe.hpp"
#include "media_support.hpp"

namespace arvelle::test {
namespace {

// parse_f64 takes the whole text as one decimal number. A sign, a leading or trailing point, an
// exponent and the infinity words are accepted, and an overflowing exponent such as 1e400 becomes
// infinity. Surrounding space, a hex prefix, a comma, a bare point or exponent, or an empty text
// gives nullopt.
TEST(ParseF64, ReadsDecimalNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  } cases[] = {
      {"12.5", 12.5}, {"+3", 3},   {"-0.25", -0.25}, {"1e3", 1000}, {"2.5E-1", 0.25}, {".5", 0.5},
      {"5.", 5},      {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e400", INFINITY},
      {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"N/A", std::nullopt},
      {"0x10", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt}, {"nan(1)", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_f64(c.text), c.expected) << c.text;
  // NaN cannot sit in the table because NaN never compares equal, so it is checked with isnan; the
  // parenthesised nan(1) form above is still refused.
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
}

// Parses the text as JSON and folds it into MediaInfo, so each case below can be written as a
// literal ffprobe document.
MediaInfo info_of(const std::string& document) { return media_info_from_ffprobe(Json::parse(document)); }

TEST(MediaInfoFromFfprobe, ReadsFirstStreamsAndFoldsOddShapes) {
  const auto full = info_of(R"({"streams":[
      {"codec_type":"audio","codec_name":"aac","channels":2,"sample_rate":"48000"},
      {"codec_type":"video","codec_name":"h264","width":1920,"height":1080},
      {"codec_type":"audio","codec_name":"flac","channels":1,"sample_rate":"22050"},
      {"codec_type":"video","codec_name":"png","width":10,"height":10}],
    "format":{"duration":"12.3456","format_name":"matroska,webm"}})");
  // Only the first audio stream and the first video stream count, so the flac and png streams
  // leave no trace. The duration string 12.3456 s is 12345.6 ms, which rounds to 12346.
  EXPECT_EQ(to_json(full).dump(),
            R"({"audio_channels":2,"audio_codec":"aac","audio_sample_rate":48000,"duration_ms":12346,)"
            R"("format_name":"matroska,webm","height":1080,"video_codec":"h264","width":1920})");

  // With no streams and no format, every stream field is null, the duration is 0 and the format
  // name falls back to unknown.
  const auto empty = info_of("{}");
  EXPECT_EQ(to_json(empty).dump(),
            R"({"audio_channels":null,"audio_codec":null,"audio_sample_rate":null,"duration_ms":0,)"
            R"("format_name":"unknown","height":null,"video_codec":null,"width":null})");

  // The duration is read only from a string holding a non-negative number. A JSON number, N/A and
  // -1 all give 0 rather than an error.
  EXPECT_EQ(info_of(R"({"format":{"duration":12.5}})").duration_ms, 0u);
  EXPECT_EQ(info_of(R"({"format":{"duration":"N/A"}})").duration_ms, 0u);
  EXPECT_EQ(info_of(R"({"format":{"duration":"-1"}})").duration_ms, 0u);
  // streams must be an array; an object in its place is ignored.
  EXPECT_EQ(info_of(R"({"streams":{"codec_type":"video"}})").video_codec, std::nullopt);

  struct Rate {
    std::string json;
    std::optional<std::uint32_t> expected;
  } rates[] = {{R"("44100")", 44100}, {R"("+8000")", 8000},   {R"("48000.0")", std::nullopt},
               {R"("-1")", std::nullopt}, {R"("")", std::nullopt}, {R"("4294967296")", std::nullopt},
               {R"("4294967295")", 4294967295u}, {"44100", std::nullopt}};
  for (const auto& r : rates) {
    // The sample rate is read from a JSON string of decimal digits, with an optional plus, that
    // fits 32 bits. 4294967295 passes and one more is refused, as are a fraction, a minus sign, an
    // empty string and a bare JSON number.
    const auto info = info_of(R"({"streams":[{"codec_type":"audio","codec_name":"aac","sample_rate":)" + r.json + "}]}");
    EXPECT_EQ(info.audio_sample_rate, r.expected) << r.json;
  }

  struct Width {
    std::string json;
    std::optional<std::uint32_t> expected;
  } widths[] = {{"1920", 1920}, {"-1", std::nullopt}, {"1.5", std::nullopt}, {R"("1920")", std::nullopt},
                {"4294967297", 1}};
  for (const auto& w : widths) {
    // Unlike the sample rate, the width is taken from a JSON integer, so a quoted number, a
    // negative and a fraction give null.
    const auto info = info_of(R"({"streams":[{"codec_type":"video","codec_name":"h264","width":)" + w.json + "}]}");
    EXPECT_EQ(info.width, w.expected) << w.json;
  }

  // A stream without a codec name does not hold back a later one of its type.
  const auto later = info_of(R"({"streams":[{"codec_type":"video","width":8,"height":8},
      {"codec_type":"video","codec_name":"vp9","width":640}]})");
  // The first video stream has no codec name, so it is passed over whole. The width comes from the
  // vp9 stream, and the height stays null because that stream has none and the skipped stream's 8
  // is not borrowed.
  EXPECT_EQ(later.video_codec, "vp9");
  EXPECT_EQ(later.width, 640u);
  EXPECT_EQ(later.height, std::nullopt);
}

// version_line keeps the text up to the first break and drops the CR of a CRLF. A leading break
// gives an empty line, while an empty text gives nullopt, as does the last input.
TEST(VersionLine, FirstLineWithoutItsBreak) {
  EXPECT_EQ(version_line("ffmpeg version 5.1\r\nbuilt with gcc\n"), "ffmpeg version 5.1");
  EXPECT_EQ(version_line("one line"), "one line");
  EXPECT_EQ(version_line("\nsecond"), "");
  EXPECT_EQ(version_line(""), std::nullopt);
  EXPECT_EQ(version_line("\xff\n"), std::nullopt);
}

class MediaInfoCommand : public ::testing::Test {
 protected:
  HeadlessHome home;
  TempDir media;
};

// Builds real files with ffmpeg's lavfi sources: an mkv with one video and two audio streams, an
// m4a tone, a clip without sound and a single JPEG frame.
TEST_F(MediaInfoCommand, RealFiles) {
  const auto mkv = media / "two-audio.mkv";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=880:sample_rate=22050:duration=2", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v",
          "mpeg4", "-c:a:0", "aac", "-ac:a:0", "2", "-c:a:1", "flac", "-ac:a:1", "1", mkv.string()});
  const auto m4a = media / "tone.m4a";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3", "-ac", "1", "-c:a", "aac",
          m4a.string()});
  const auto silent = make_clip(media / "silent.mp4", 2, false);
  const auto jpeg = media / "still.jpg";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", jpeg.string()});

  Headless app(home.options());
  const auto two = ok_of(app.call("get_media_info", {{"path", mkv.string()}}));
  // The mkv's first audio stream is the two-channel 48 kHz aac one, so the mono 22.05 kHz flac
  // stream is not reported.
  EXPECT_EQ(two["audio_codec"], "aac");
  EXPECT_EQ(two["audio_channels"], 2);
  EXPECT_EQ(two["audio_sample_rate"], 48000);
  EXPECT_EQ(two["video_codec"], "mpeg4");
  EXPECT_EQ(two["width"], 320);
  EXPECT_EQ(two["height"], 240);
  EXPECT_EQ(two["format_name"], "matroska,webm");
  // Durations come from encoded files, so they are checked only to within 100 ms.
  EXPECT_NEAR(two["duration_ms"].get<double>(), 2000, 100);

  const auto audio = ok_of(app.call("get_media_info", {{"path", m4a.string()}}));
  EXPECT_EQ(audio["audio_codec"], "aac");
  EXPECT_EQ(audio["audio_channels"], 1);
  EXPECT_EQ(audio["audio_sample_rate"], 44100);
  EXPECT_TRUE(audio["video_codec"].is_null() && audio["width"].is_null() && audio["height"].is_null());
  EXPECT_NEAR(audio["duration_ms"].get<double>(), 3000, 100);

  const auto video = ok_of(app.call("get_media_info", {{"path", silent.string()}}));
  EXPECT_EQ(video["video_codec"], "mpeg4");
  EXPECT_EQ(video["width"], 160);
  EXPECT_TRUE(video["audio_codec"].is_null() && video["audio_channels"].is_null() &&
              video["audio_sample_rate"].is_null());

  // A single image reports a duration of 0 together with its image size.
  const auto still = ok_of(app.call("get_media_info", {{"path", jpeg.string()}}));
  EXPECT_EQ(still["video_codec"], "mjpeg");
  EXPECT_EQ(still["width"], 64);
  EXPECT_EQ(still["height"], 48);
  EXPECT_EQ(still["duration_ms"], 0);
  EXPECT_EQ(still["format_name"], "jpeg_pipe");
}

TEST_F(MediaInfoCommand, FfprobeErrorKeepsItsLineFeed) {
  write_file(media / "notes.txt", "not media\n");
  Headless app(home.options());
  const auto reply = app.call("get_media_info", {{"path", (media / "notes.txt").string()}});
  // The error carries ffprobe's stderr unchanged after the path, trailing line feed included.
  EXPECT_EQ(error_of(reply), "ffprobe error: " + (media / "notes.txt").string() +
                                 ": Invalid data found when processing input\n");
}

// ffprobe would wait for a writer on a FIFO for good, so such a path is
// refused before any run, also through a link; so is a folder.
TEST_F(MediaInfoCommand, OnlyRegularFilesAreProbed) {
  // A FIFO named like a video, a link to it and a folder with a media extension; all three must be
  // refused by their type, whatever their name.
  const auto fifo = media / "clip.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_symlink(fifo, media / "link.mp4");
  std::filesystem::create_directories(media / "folder.mp4");
  Headless app(home.options());
  std::vector<Json> ids;
  const std::vector<std::filesystem::path> paths{fifo, media / "link.mp4", media / "folder.mp4"};
  // All three requests go out before any reply is awaited. If one of them blocked in ffprobe, its
  // reply and those behind it would miss the 20 s wait.
  for (const auto& p : paths) ids.push_back(app.send("get_media_info", {{"path", p.string()}}));
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(error_of(app.wait_reply(ids[i], std::chrono::seconds(20))),
              "Not a media file: '" + paths[i].string() + "' is not a regular file");
  // Closing the bridge's input must end it, which it can only do if no probe is left hanging.
  app.close_input();
  EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20))) << "the bridge did not end with its input";
}

TEST_F(MediaInfoCommand, FfprobeMissingOrPrintingNonJson) {
  // tool_dir with an empty list gives a PATH holding no tools, so the spawn fails with ENOENT.
  const auto bin = tool_dir(media / "bin", {});
  const auto input = (media / "x.mp4").string();
  write_file(input, "");
  {
    Headless app(home.options({{"PATH", bin.string()}}));
    EXPECT_EQ(error_of(app.call("get_media_info", {{"path", input}})),
              "Failed to run ffprobe: No such file or directory (os error 2)");
  }
  // A fake ffprobe that exits 0 but prints plain text leads to the parse error.
  write_script(bin / "ffprobe", "echo 'not json'\n");
  Headless app(home.options({{"PATH", bin.string()}}));
  EXPECT_TRUE(error_of(app.call("get_media_info", {{"path", input}})).starts_with("Failed to parse ffprobe output: "));
  // What is not there is told before any tool runs.
  EXPECT_EQ(error_of(app.call("get_media_info", {{"path", (media / "none.mp4").string()}})),
            "Failed to open media file '" + (media / "none.mp4").string() + "': No such file or directory (os error 2)");
}

TEST_F(MediaInfoCommand, CheckFfmpeg) {
  {
    Headless app(home.options());
    const auto status = ok_of(app.call("check_ffmpeg"));
    // With the real tools on PATH both versions are present. The dumped status has no line feed,
    // since only the first line of each version output is kept.
    EXPECT_EQ(status["available"], true);
    EXPECT_TRUE(status["error"].is_null());
    EXPECT_TRUE(status["ffmpeg_version"].get<std::string>().starts_with("ffmpeg version "));
    EXPECT_TRUE(status["ffprobe_version"].get<std::string>().starts_with("ffprobe version "));
    EXPECT_EQ(status.dump().find("\n"), std::string::npos);
  }
  const auto only_ffmpeg = tool_dir(media / "only-ffmpeg", {"ffmpeg"});
  {
    // With ffmpeg alone, available is false, yet ffmpeg's version is still reported, so each tool
    // is checked on its own.
    Headless app(home.options({{"PATH", only_ffmpeg.string()}}));
    const auto status = ok_of(app.call("check_ffmpeg"));
    EXPECT_EQ(status["available"], false);
    EXPECT_EQ(status["error"], "ffmpeg and/or ffprobe not found on PATH");
    EXPECT_TRUE(status["ffmpeg_version"].is_string());
    EXPECT_TRUE(status["ffprobe_version"].is_null());
  }
  const auto fakes = media / "fakes";
  // The fake ffmpeg prints an empty first line, so its version is the empty string. The fake
  // ffprobe prints a version but exits 1, so its version counts as absent.
  write_script(fakes / "ffmpeg", "printf '\\nffmpeg version x\\n'\n");
  write_script(fakes / "ffprobe", "echo 'ffprobe version x'\nexit 1\n");
  {
    Headless app(home.options({{"PATH", fakes.string()}}));
    const auto status = ok_of(app.call("check_ffmpeg"));
    EXPECT_EQ(status["ffmpeg_version"], "");
    EXPECT_TRUE(status["ffprobe_version"].is_null());
    EXPECT_EQ(status["available"], false);
  }
  write_script(fakes / "ffprobe", "echo 'ffprobe version x'\n");
  Headless app(home.options({{"PATH", fakes.string()}}));
  // Once ffprobe exits 0, available is true even though ffmpeg's version line is empty. It depends
  // on both tools running, not on what they print.
  EXPECT_EQ(ok_of(app.call("check_ffmpeg")).dump(),
            R"({"available":true,"error":null,"ffmpeg_version":"","ffprobe_version":"ffprobe version x"})");
}

}  // namespace
}  // namespace arvelle::test
