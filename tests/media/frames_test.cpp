// Keyframes of a local video: the images ffmpeg writes and their listing.
#include <gtest/gtest.h>

#include "media/frames.hpp"
#include "media_support.hpp"

namespace arvelle::test {
namespace {

std::vector<std::string> names_of(const Json& frames) {
  std::vector<std::string> names;
  for (const auto& f : frames) names.push_back(fs::path(f["path"].get<std::string>()).filename().string());
  return names;
}

std::vector<std::uint64_t> times_of(const FrameSampleResult& result) {
  std::vector<std::uint64_t> times;
  for (const auto& f : result.frames) times.push_back(f.timestamp_ms);
  return times;
}

TEST(FrameNames, PaddingPatternAndFilter) {
  EXPECT_EQ(frame_image_name(0), "frame-0000.jpg");
  EXPECT_EQ(frame_image_name(12345), "frame-12345.jpg");
  EXPECT_EQ(escape_percent("/a%b/%%/"), "/a%%b/%%%%/");
  EXPECT_EQ(fps_filter(10), "fps=1/10.000000");
  EXPECT_EQ(fps_filter(2.5), "fps=1/2.500000");
  EXPECT_EQ(fps_filter(1e-300), "fps=1/0.000000");
  EXPECT_EQ(fps_filter(0.0000015), "fps=1/0.000002");
}

TEST(ListFrames, KeepsFrameImagesInFrameOrder) {
  TempDir dir;
  // Only lowercase "frame-*.jpg" names are listed. thumb.jpg, the .png and the uppercase name are
  // left out, while "frame-.jpg" is kept.
  for (const char* name : {"frame-1001.jpg", "frame-10000.jpg", "frame-0002.jpg", "frame-9999.jpg", "frame-1000.jpg",
                           "thumb.jpg", "frame-0001.png", "FRAME-0002.JPG", "frame-.jpg"})
    write_file(dir / name, "");
  // A folder that carries a frame name still shows up in the listing, as the expected names show.
  fs::create_directory(dir / "frame-x.jpg");
  auto listed = list_frames(dir.path(), 10);
  ASSERT_TRUE(listed);
  // The frames pass through to_json and then dump and parse, so the check is on the listing as it
  // would be sent.
  const auto json = to_json(*listed)["frames"];
  // The order is byte order, except that frame-10000.jpg follows frame-9999.jpg by number.
  // "frame-.jpg" comes first and "frame-x.jpg" last.
  EXPECT_EQ(names_of(Json::parse(json.dump())),
            (std::vector<std::string>{"frame-.jpg", "frame-0002.jpg", "frame-1000.jpg", "frame-1001.jpg",
                                      "frame-9999.jpg", "frame-10000.jpg", "frame-x.jpg"}));
  // The sixth entry at a 10 s interval is stamped 5 × 10 × 1000 = 50000 ms. Comparing dumped text
  // also fixes the key order as index, path, timestamp_ms.
  EXPECT_EQ(json[5].dump(), OJson({{"index", 5}, {"path", (dir / "frame-10000.jpg").string()},
                                   {"timestamp_ms", 50000}})
                                .dump());
  // The same seven entries at 2.5 s are stamped 0, 2500, … 15000, by position and not by the
  // number in each name.
  EXPECT_EQ(times_of(*list_frames(dir.path(), 2.5)),
            (std::vector<std::uint64_t>{0, 2500, 5000, 7500, 10000, 12500, 15000}));

  // A missing folder fails, and the error text carries the OS message and its errno.
  EXPECT_EQ(list_frames(dir / "missing", 10).error(),
            "Failed to read frames dir: No such file or directory (os error 2)");
}

// Names of other widths beside ffmpeg's: byte order, except that ffmpeg's
// names from frame 10,000 on follow frame 9,999 by number. Short names are
// the ones whose bytes live inside the string object itself, so a sort key
// that pointed into a moved-from name would read freed or reused bytes.
TEST(ListFrames, MixedWidthsKeepTheirPlaceAndTimes) {
  // Each case lists the numbers written in ffmpeg's width, the numbers of other widths, and the
  // order expected among all of them.
  const struct {
    std::vector<std::string> ffmpeg_frames;  // frame numbers ffmpeg wrote
    std::vector<std::string> others;
    std::vector<std::string> order;
  } cases[] = {
      {{"0000", "0001", "0002", "0003"}, {"5"}, {"0000", "0001", "0002", "0003", "5"}},
      {{"0000", "0004", "0005", "0006"}, {"5"}, {"0000", "0004", "0005", "0006", "5"}},
      {{"0000", "0001", "9999"}, {"10001", "100000", "10000", "00005", "5", "01"},
       {"0000", "00005", "0001", "01", "5", "9999", "10000", "10001", "100000"}},
      {{"0001", "0002"}, {"099999", "20000"}, {"0001", "0002", "099999", "20000"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& number : c.ffmpeg_frames) write_file(dir / ("frame-" + number + ".jpg"), "");
    for (const auto& number : c.others) write_file(dir / ("frame-" + number + ".jpg"), "");
    // With a 1.5 s interval, entry i must be stamped 1500 × i ms whatever number its name holds.
    const auto listed = list_frames(dir.path(), 1.5);
    ASSERT_TRUE(listed);
    std::vector<std::string> order;
    for (size_t i = 0; i < listed->frames.size(); ++i) {
      const auto& frame = listed->frames[i];
      const std::string name = fs::path(frame.path).filename().string();
      // The slice drops the six bytes of "frame-" and the four of ".jpg", so "frame-0001.jpg" (14
      // bytes) gives "0001".
      order.push_back(name.substr(6, name.size() - 10));
      EXPECT_EQ(frame.index, i);
      EXPECT_EQ(frame.timestamp_ms, 1500 * i) << name;
      EXPECT_EQ(frame.path, (dir / name).string());
    }
    EXPECT_EQ(order, c.order);
  }
}

// Every one of these intervals is answered with success and no frames, even though none.mp4 does
// not exist. The output folder is made, but its frames folder is not.
TEST(SampleFrames, InvalidIntervalGivesNoFramesAndNoFramesFolder) {
  TempDir dir;
  TestApp t;
  const double intervals[] = {0.0, -0.0, -5.0, INFINITY, -INFINITY, NAN};
  for (size_t i = 0; i < std::size(intervals); ++i) {
    const double interval = intervals[i];
    const auto out = dir / ("out" + std::to_string(i));
    auto result = sample_frames(t.app, (dir / "none.mp4").string(), out.string(), interval);
    ASSERT_TRUE(result) << interval;
    EXPECT_TRUE(result->frames.empty());
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_FALSE(fs::exists(out / "frames"));
  }
}

// A tiny interval asks for a huge frame rate; the run stops at the limit.
TEST(SampleFrames, FrameCountIsCapped) {
  TempDir dir;
  const auto clip = make_clip(dir / "clip.mp4", 2);
  TestApp t;
  // The last argument caps the count. At 0.01 s the three frames kept are stamped 0, 10 and 20 ms.
  auto result = sample_frames(t.app, clip.string(), (dir / "out").string(), 0.01, 3);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->frames.size(), 3u);
  EXPECT_EQ(times_of(*result), (std::vector<std::uint64_t>{0, 10, 20}));
}

// The 25 s clip is made once for the whole suite and is deleted after its last test. Each test
// gets its own home and work folder.
class SampleFramesCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir;
    make_clip(*clips_ / "clip.mp4", 25);
  }
  static void TearDownTestSuite() { delete clips_; }
  static std::string clip() { return (*clips_ / "clip.mp4").string(); }

  // The helper returns the "frames" array of a successful reply. ok_of is left to deal with a
  // failed one.
  Json sample(Headless& app, const fs::path& out, double interval) {
    return ok_of(app.call("sample_frames", {{"filePath", clip()}, {"outputDir", out.string()}, {"fileId", "any"},
                                            {"intervalSecs", interval}}))["frames"];
  }

  HeadlessHome home;
  TempDir work;
  static TempDir* clips_;
};
TempDir* SampleFramesCommand::clips_ = nullptr;

TEST_F(SampleFramesCommand, OneImagePerInterval) {
  Headless app(home.options());
  const auto out = work / "project";
  // A 25 s clip at 10 s gives images at 0, 10 and 20 s, so three entries.
  const auto ten = sample(app, out, 10);
  ASSERT_EQ(ten.size(), 3u);
  for (size_t i = 0; i < ten.size(); ++i) {
    EXPECT_EQ(ten[i]["index"], i);
    EXPECT_EQ(ten[i]["timestamp_ms"], 10000 * i);
    EXPECT_EQ(ten[i]["path"], (out / "frames" / frame_image_name(i)).string());
    EXPECT_TRUE(fs::file_size(ten[i]["path"].get<std::string>()) > 0);
  }
  // The raw text is searched so that "index" is seen to come before "path" in what the backend
  // writes.
  EXPECT_NE(app.raw_stdout().find(R"({"index":0,"path":")"), std::string::npos);

  // The integer 10 reads as the number it is.
  const auto integer = app.call("sample_frames", Json::parse(R"({"filePath":")" + clip() + R"(","outputDir":")" +
                                                             (work / "int").string() +
                                                             R"(","fileId":"x","intervalSecs":10})"));
  EXPECT_EQ(ok_of(integer)["frames"].size(), 3u);

  // At 2.5 s a 25 s clip gives ten images. The third is at 5000 ms and the last at 22500 ms.
  const auto quarter = sample(app, work / "quarter", 2.5);
  ASSERT_EQ(quarter.size(), 10u);
  EXPECT_EQ(quarter[2]["timestamp_ms"], 5000);
  EXPECT_EQ(quarter[9]["timestamp_ms"], 22500);

  // A zero interval through the command behaves as in sample_frames itself: the output folder is
  // made, but no frames folder.
  const auto none = sample(app, work / "zero", 0);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(fs::is_directory(work / "zero"));
  EXPECT_FALSE(fs::exists(work / "zero" / "frames"));
}

// Images of an earlier run stay and are listed after the new ones.
TEST_F(SampleFramesCommand, EarlierImagesFollowTheNewOnes) {
  const auto out = work / "project";
  // Twelve old images are left in place. The new run at 10 s rewrites only 0000–0002, so 0003
  // onward still read "old".
  for (int i = 0; i < 12; ++i) write_file(out / "frames" / frame_image_name(i), "old");
  Headless app(home.options());
  const auto frames = sample(app, out, 10);
  ASSERT_EQ(frames.size(), 12u);
  // Times go by place, not by the run that wrote the image: the twelfth entry is 11 × 10000 =
  // 110000 ms.
  EXPECT_EQ(frames[11]["timestamp_ms"], 110000);
  EXPECT_NE(read_file(frames[2]["path"].get<std::string>()), "old");
  EXPECT_EQ(read_file(frames[3]["path"].get<std::string>()), "old");
}

// A numbered image of another width left in the folder keeps its place
// after ffmpeg's images, and every image keeps the time of its place.
TEST_F(SampleFramesCommand, ImagesOfOtherWidthsAfterFfmpegs) {
  const auto out = work / "project";
  // frame-5 and frame-10000 are left from before. Both follow ffmpeg's 0000–0002, and each takes
  // the time of its place, so frame-10000 is stamped 40000 ms.
  write_file(out / "frames" / "frame-5.jpg", "old");
  write_file(out / "frames" / "frame-10000.jpg", "old");
  Headless app(home.options());
  const auto frames = sample(app, out, 10);
  EXPECT_EQ(names_of(frames), (std::vector<std::string>{"frame-0000.jpg", "frame-0001.jpg", "frame-0002.jpg",
                                                        "frame-5.jpg", "frame-10000.jpg"}));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["index"], i);
    EXPECT_EQ(frames[i]["timestamp_ms"], 10000 * i);
  }
  EXPECT_NE(read_file((out / "frames" / "frame-0002.jpg").string()), "old");
}

// '%' in the folder is not a pattern: the images are written in that very
// folder and nowhere else.
TEST_F(SampleFramesCommand, PercentInOutputFolder) {
  // The folder name holds "%d" and "%%", which an unescaped image pattern would turn into other
  // paths.
  const auto out = work / "50%d%%s";
  Headless app(home.options());
  const auto frames = sample(app, out, 10);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["path"], (out / "frames" / "frame-0000.jpg").string());
  std::vector<std::string> everything;
  // Listing everything under the work folder proves no stray file or folder appeared beside the
  // expected three images.
  for (const auto& e : fs::recursive_directory_iterator(work.path()))
    everything.push_back(fs::relative(e.path(), work.path()).string());
  std::sort(everything.begin(), everything.end());
  EXPECT_EQ(everything, (std::vector<std::string>{"50%d%%s", "50%d%%s/frames", "50%d%%s/frames/frame-0000.jpg",
                                                  "50%d%%s/frames/frame-0001.jpg", "50%d%%s/frames/frame-0002.jpg"}));
}

TEST_F(SampleFramesCommand, Failures) {
  // A plain file named "file" stands where an output folder is asked for.
  write_file(work / "file", "");
  Headless app(home.options());
  const auto missing = error_of(app.call("sample_frames", {{"filePath", (work / "none.mp4").string()},
                                                           {"outputDir", (work / "out").string()},
                                                           {"fileId", "x"}, {"intervalSecs", 10}}));
  // A missing input fails before any folder is touched, with the path quoted in the message.
  EXPECT_EQ(missing, "Failed to open media file '" + (work / "none.mp4").string() +
                         "': No such file or directory (os error 2)");
  EXPECT_EQ(error_of(app.call("sample_frames", {{"filePath", clip()}, {"outputDir", (work / "file").string()},
                                                {"fileId", "x"}, {"intervalSecs", 10}})),
            "Failed to create output dir: Not a directory (os error 20)");
  // A file named "frames" blocks the images folder, while the output folder itself can still be
  // made.
  write_file(work / "blocked" / "frames", "");
  EXPECT_EQ(error_of(app.call("sample_frames", {{"filePath", clip()}, {"outputDir", (work / "blocked").string()},
                                                {"fileId", "x"}, {"intervalSecs", 10}})),
            "Failed to create frames dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace arvelle::test
