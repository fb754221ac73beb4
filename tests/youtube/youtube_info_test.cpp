// fetch_youtube_metadata, fetch_youtube_captions and download_youtube_audio
// through the headless backend, with Debian's yt-dlp reading pages of a
// local server, and fake tools where the generic extractor cannot reach.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"
#include "local_server.hpp"
#include "youtube_fixture.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

// Sorted, so comparisons don't depend on the order of directory iteration.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class YoutubeInfo : public YoutubeTest {};

// Runs the real yt-dlp against a local page, and the answer is expected to have exactly nine keys.
TEST_F(YoutubeInfo, MetadataOfARealPage) {
  Headless h(isolated(home));
  const Json m = ok_of(h.call("fetch_youtube_metadata", {{"url", server.url("/page.html")}}));
  EXPECT_EQ(m.size(), 9u);
  // The bridge prints keys in the order the backend wrote them.
  const std::string raw = h.raw_stdout();
  EXPECT_LT(raw.find("\"video_id\""), raw.find("\"title\""));
  EXPECT_LT(raw.find("\"has_captions\""), raw.find("\"language_code\""));
  EXPECT_FALSE(m["video_id"].get<std::string>().empty());
  EXPECT_NE(m["title"].get<std::string>().find("Test Clip"), std::string::npos) << m.dump();
  EXPECT_EQ(m["description"], "");    // null in yt-dlp's document
  EXPECT_EQ(m["has_captions"], true);  // the page's <track>
  EXPECT_EQ(m["language_code"], "en");
}

TEST_F(YoutubeInfo, MetadataFieldsTheGenericExtractorNeverGives) {
  // Fields the generic extractor never fills. uploader is dropped, has_captions comes from
  // automatic_captions while subtitles is empty, and language becomes language_code.
  const auto bin = fake_ytdlp(R"(cat <<'JSON'
{"id": "dQw4w9WgXcQ", "title": "A title", "description": "Line one\nline two", "channel": "The Channel",
 "uploader": "ignored", "channel_id": "UCabc", "duration": 212.999, "thumbnail": "https://i.example/t.jpg",
 "automatic_captions": {"en": [{"ext": "vtt"}]}, "subtitles": {}, "language": "en-GB"}
JSON
)");
  Headless h(isolated(home, bin));
  const std::string url = server.url("/watch?v=dQw4w9WgXcQ");
  const Json m = ok_of(h.call("fetch_youtube_metadata", {{"url", url}}));
  // duration 212.999 s becomes 212999 ms, and thumbnail becomes thumbnail_url.
  EXPECT_EQ(m, Json::parse(R"({"video_id": "dQw4w9WgXcQ", "title": "A title", "description": "Line one\nline two",
    "channel": "The Channel", "channel_id": "UCabc", "duration_ms": 212999, "thumbnail_url": "https://i.example/t.jpg",
    "has_captions": true, "language_code": "en-GB"})"));
  EXPECT_EQ(recorded_args(work / "args.txt"), (std::vector<std::string>{"--dump-json", "--no-playlist", "--", url}));
}

TEST_F(YoutubeInfo, MetadataFailures) {
  struct Case {
    const char* name;
    std::string script;  // empty: no yt-dlp at all
    std::string error;
    bool whole;  // otherwise the error begins with `error`
  };
  const Case cases[] = {
      {"yt-dlp's own error, untrimmed", "printf 'WARNING: w\\nERROR: no such video\\n' >&2; exit 1\n",
       "WARNING: w\nERROR: no such video\n", true},
      {"two documents", "echo '{\"id\": \"a\"}'; echo '{\"id\": \"b\"}'\n", "Failed to parse yt-dlp output: ", false},
      {"not JSON", "echo 'nope'\n", "Failed to parse yt-dlp output: ", false},
      {"no yt-dlp", "", "yt-dlp not found: No such file or directory (os error 2)", true},
  };
  for (const auto& c : cases) {
    auto options = isolated(home);
    // An empty script means no yt-dlp: PATH points at a folder holding no tool, and the OS error
    // text is kept in the message.
    if (c.script.empty())
      options.env["PATH"] = (work / "empty").string();
    else
      options = isolated(home, fake_ytdlp(c.script));
    Headless h(options);
    const std::string error = error_of(h.call("fetch_youtube_metadata", {{"url", "https://www.youtube.com/watch?v=x"}}));
    if (c.whole)
      EXPECT_EQ(error, c.error) << c.name;
    else
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
  }
}

TEST_F(YoutubeInfo, CaptionsOfARealPageAreRenamedParsedAndSaved) {
  Headless h(isolated(home));
  const fs::path out = work / "media" / "new";  // made by the command
  // fileId "a b" yields files named "ab-…", and outputDir is created by the command. duration_ms
  // 4250 is the end of the last segment.
  const Json c = ok_of(h.call("fetch_youtube_captions",
                              {{"url", server.url("/page.html")}, {"outputDir", out.string()}, {"fileId", "a b"}}));
  EXPECT_EQ(c, Json::parse(R"({"duration_ms": 4250, "language_code": "en", "segments": [
    {"start_ms": 500, "end_ms": 2000, "text": "Hello world"},
    {"start_ms": 2000, "end_ms": 4250, "text": "second line"}]})"));
  EXPECT_EQ(read_file(out / "ab-closed-captions.vtt"), read_file(media_dir() / "sub.vtt"));
  // The saved record: pretty-printed with two spaces, keys in order, no
  // line feed at the end.
  const std::string saved = read_file(out / "ab-closed-captions.json");
  // Reparsing in key order and dumping with indent 2 reproduces the file exactly, so it has a
  // two-space indent, its original key order and no final line feed.
  EXPECT_EQ(saved, nlohmann::ordered_json::parse(saved).dump(2));
  EXPECT_EQ(Json::parse(saved), c);
  EXPECT_LT(saved.find("duration_ms"), saved.find("segments"));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"ab-closed-captions.json", "ab-closed-captions.vtt"}));
}

TEST_F(YoutubeInfo, CaptionsFromAFakeToolWithAutoCaptionsAndTheArguments) {
  // Writes an auto-caption file the way yt-dlp names it from the template.
  const auto bin = fake_ytdlp(R"(
while [ "$1" != "-o" ]; do shift; done
cat > "$2.en.vtt" <<'VTT'
WEBVTT
Kind: captions
Language: en

00:00:01.000 --> 00:00:05.000 align:start position:0%
rolling<00:00:01.500><c> words</c>

00:00:05.000 --> 00:00:03.000
later but earlier
VTT
)");
  Headless h(isolated(home, bin));
  const fs::path out = work / "out";
  const std::string url = "-https://example.invalid/watch?v=x";
  const Json c =
      ok_of(h.call("fetch_youtube_captions", {{"url", url}, {"outputDir", out.string()}, {"fileId", "vid_1"}}));
  // 3000 and not 5000, since duration_ms is the end of the last segment. The inline tags are
  // removed from the text.
  EXPECT_EQ(c["duration_ms"], 3000);  // the last segment's end, not the largest
  EXPECT_EQ(c["segments"][0]["text"], "rolling words");
  // -o gets the folder plus fileId with no extension, and the "-"-led address again follows "--".
  EXPECT_EQ(recorded_args(work / "args.txt"),
            (std::vector<std::string>{"--write-auto-subs", "--write-subs", "--sub-format", "vtt", "--skip-download",
                                      "--no-playlist", "-o", (out / "vid_1").string(), "--", url}));
  // The ".en.vtt" file is renamed to "-closed-captions.vtt" and a JSON record is written beside
  // it.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"vid_1-closed-captions.json", "vid_1-closed-captions.vtt"}));
}

TEST_F(YoutubeInfo, CaptionFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"yt-dlp's own error, untrimmed", "echo 'ERROR: private video' >&2; exit 2\n", "ERROR: private video\n"},
      {"no WebVTT file", "exit 0\n", "No VTT caption file found"},
      {"a caption file that is not UTF-8",
       "while [ \"$1\" != \"-o\" ]; do shift; done; printf '\\377\\376' > \"$2.en.vtt\"\n",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path out = work / "fail" / std::to_string(&c - cases);
    Headless h(isolated(home, fake_ytdlp(c.script)));
    EXPECT_EQ(error_of(h.call("fetch_youtube_captions", {{"url", "u"}, {"outputDir", out.string()}, {"fileId", "f"}})),
              c.error)
        << c.name;
    // In every failing case, no caption record is left behind.
    EXPECT_FALSE(fs::exists(out / "f-closed-captions.json")) << c.name;
  }
}

TEST_F(YoutubeInfo, ACaptionRecordThatCannotBeSavedIsAnError) {
  // The record's name is taken by a folder with something in it: the answer
  // is built alongside the write, but only a saved record is answered.
  const fs::path out = work / "blocked";
  // A non-empty folder at the record's path makes the write fail, and it must survive untouched.
  fs::create_directories(out / "f-closed-captions.json" / "kept");
  Headless h(isolated(home, fake_ytdlp("while [ \"$1\" != \"-o\" ]; do shift; done; "
                                       "printf 'WEBVTT\\n\\n00:00.000 --> 00:01.000\\nhi\\n' > \"$2.en.vtt\"\n")));
  EXPECT_FALSE(
      error_of(h.call("fetch_youtube_captions", {{"url", "u"}, {"outputDir", out.string()}, {"fileId", "f"}})).empty());
  EXPECT_TRUE(fs::is_directory(out / "f-closed-captions.json" / "kept"));
}

TEST_F(YoutubeInfo, ARealVideoWithoutCaptions) {
  Headless h(isolated(home));
  // A plain video file with no track gives no caption file.
  EXPECT_EQ(error_of(h.call("fetch_youtube_captions", {{"url", server.url("/clip.mp4")},
                                                       {"outputDir", (work / "o").string()},
                                                       {"fileId", "f"}})),
            "No VTT caption file found");
}

TEST_F(YoutubeInfo, AnAddressThatLooksLikeAnOptionIsOnlyAnAddress) {
  // Read as an option, this address would load a config that sends the
  // captions somewhere else.
  const fs::path elsewhere = work / "elsewhere";
  // The config would send output into "elsewhere". Since the address is given after "--", yt-dlp
  // never loads it, and the call fails without that folder appearing.
  write_file(work / "evil.conf", "-o " + (elsewhere / "stolen").string() + "\n" + server.url("/page.html") + "\n");
  Headless h(isolated(home));
  const fs::path out = work / "out";
  const std::string error = error_of(h.call(
      "fetch_youtube_captions",
      {{"url", "--config-locations=" + (work / "evil.conf").string()}, {"outputDir", out.string()}, {"fileId", "f"}}));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(YoutubeInfo, APercentInTheOutputFolderIsAName) {
  Headless h(isolated(home));
  // "%(id)s" and "%%" have meaning in yt-dlp's output template. The folder name must stay literal,
  // with no expanded sibling appearing in work.
  const fs::path out = work / "odd%(id)s%%";
  ok_of(h.call("fetch_youtube_captions",
               {{"url", server.url("/page.html")}, {"outputDir", out.string()}, {"fileId", "f"}}));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"f-closed-captions.json", "f-closed-captions.vtt"}));
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"odd%(id)s%%"}));
}

TEST_F(YoutubeInfo, AudioDownloadIsRefusedWithoutTouchingAnything) {
  Headless h(isolated(home));
  const fs::path out = work / "never";
  const std::string url = "https://www.youtube.com/watch?v=abc&t=1";
  // The refusal quotes the URL, and outputDir is never created.
  EXPECT_EQ(error_of(h.call("download_youtube_audio", {{"url", url}, {"outputDir", out.string()}, {"fileId", "x"}})),
            "YouTube audio download is deliberately not implemented (see KTL-65). URL `" + url +
                "` requires a captioned video \u2014 YouTube auto-generates captions for essentially every "
                "non-music video.");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace arvelle::test
