// The asset scheme: files below the home folder only, judged by the file
// that was opened; whole files, byte ranges and their content types.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "folder_swapper.hpp"
#include "local_server.hpp"
#include "shell/webkit_asset_scheme.hpp"
#include "shell/webkit_scopes.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

std::string header(const AssetReply& reply, const std::string& name) {
  for (const auto& [k, v] : reply.headers)
    if (k == name) return v;
  return "";
}

// asset://localhost/ + the path with every '/' encoded, as the page builds it.
std::string encoded(const fs::path& p) {
  std::string out = "/";
  for (char c : p.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

TEST(AssetRanges, ReadOneRangeOrAnswerTheWholeFile) {
  using K = RangeRequest::Kind;
  struct Case {
    std::optional<std::string> header;
    K kind;
    uint64_t first = 0, last = 0;
  };
  const std::vector<Case> cases{
      {std::nullopt, K::Whole},      {"bytes=0-99", K::Part, 0, 99},   {"bytes=10-", K::Part, 10, 999},
      {"bytes=-100", K::Part, 900, 999}, {"bytes=990-5000", K::Part, 990, 999}, {"bytes=-5000", K::Part, 0, 999},
      {"bytes=1000-", K::Unsatisfiable}, {"bytes=-0", K::Unsatisfiable}, {"bytes=5-2", K::Whole},
      {"bytes=0-1,5-6", K::Whole},  {"items=0-1", K::Whole},          {"bytes=a-b", K::Whole},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.header, 1000);
    EXPECT_EQ(got.kind, c.kind) << c.header.value_or("(none)");
    if (c.kind == K::Part) {
      EXPECT_EQ(got.range.first, c.first) << *c.header;
      EXPECT_EQ(got.range.last, c.last) << *c.header;
    }
  }
}

class AssetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "ann";
    fs::create_directories(home / "media");
    content.resize(10000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    write_file(home / "media" / "clip.MP4", content);
    write_file(dir / "secret.txt", "outside");
    fs::create_directories(dir / "ann2");
    write_file(dir / "ann2" / "neighbour.txt", "next door");
    fs::create_symlink(dir / "secret.txt", home / "escape.txt");
    fs::create_symlink(home / "media" / "clip.MP4", home / "inside-link.mp4");
  }
  TempDir dir;
  fs::path home;
  std::string content;
};

TEST_F(AssetFiles, AnswersARangeWith206AndTheRightBytes) {
  auto reply = serve_asset(encoded(home / "media" / "clip.MP4"), "bytes=100-199", home);
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.content_type, "video/mp4");
  EXPECT_EQ(header(reply, "Content-Range"), "bytes 100-199/10000");
  EXPECT_EQ(header(reply, "Accept-Ranges"), "bytes");
  EXPECT_EQ(reply.body, content.substr(100, 100));
  EXPECT_EQ(reply.length, 100u);

  auto tail = serve_asset(encoded(home / "media" / "clip.MP4"), "bytes=9990-", home);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, content.substr(9990));

  auto whole = serve_asset(encoded(home / "media" / "clip.MP4"), std::nullopt, home);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, 10000u);
  ASSERT_TRUE(whole.whole_file);
  EXPECT_EQ(*whole.whole_file, fs::canonical(home / "media" / "clip.MP4"));

  auto beyond = serve_asset(encoded(home / "media" / "clip.MP4"), "bytes=20000-", home);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(header(beyond, "Content-Range"), "bytes */10000");
}

TEST_F(AssetFiles, RefusesWhatLiesOutsideHome) {
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases{
      {encoded(dir / "secret.txt"), 403},                                   // outside home
      {encoded(home / "media" / ".." / ".." / "secret.txt"), 403},          // `..` out of home
      {"/" + (home / "media").string().substr(1) + "/../../secret.txt", 403},  // the same, unencoded
      {encoded(home / "escape.txt"), 403},                                  // symlink pointing out
      {encoded(dir / "ann2" / "neighbour.txt"), 403},                        // a folder named like home
      {encoded(home / "missing.mp4"), 404},
      {encoded(home / "media"), 404},                                       // a folder is no file
      {encoded(home / "inside-link.mp4"), 200},                             // symlink staying inside
      {encoded(home / "media" / ".." / "media" / "clip.MP4"), 200},
      {"/%2Fbad%zz", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(serve_asset(c.path, std::nullopt, home).status, c.status) << c.path;
}

// A path longer than the system opens is refused before it is opened, or
// even decoded when its encoded form alone is too long: the asset scheme
// answers on the main thread. Up to that length a deep path is judged as
// any other, by the deepest folder of it that opens.
TEST_F(AssetFiles, APathLongerThanTheSystemTakesIsRefusedAndADeepOneJudged) {
  auto deep = [](const fs::path& folder, int components) {
    std::string path = folder.string();
    for (int i = 0; i < components; ++i) path += "/d";
    return path;
  };
  // Real folders 1,000 deep, one inside the home, one outside it, made a
  // level at a time.
  auto make_deep = [&](const fs::path& folder, int components) {
    fs::create_directories(folder);
    std::string path = folder.string();
    for (int i = 0; i < components; ++i) ASSERT_EQ(::mkdir((path += "/d").c_str(), 0700), 0) << i;
  };
  const std::string inside = deep(home, 1000), outside = deep(dir / "elsewhere", 1000);
  make_deep(home, 1000);
  make_deep(dir / "elsewhere", 1000);
  write_file(fs::path(inside) / "f.mp4", "deep");
  fs::create_directory_symlink(dir / "elsewhere", home / "out");
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases{
      {encoded(deep(home, 3000)), 414},                            // 6,000 bytes and more
      {"/" + deep(home, 3000).substr(1), 414},                      // the same, unencoded
      {encoded(deep(home, 100000)), 414},                          // 100,000 components
      {encoded(deep(dir / "elsewhere", 3000)), 414},               // outside, too long to judge
      {encoded(inside + "/f.mp4"), 200},                            // 2,000 decoded bytes, 4,000 encoded
      {encoded(inside + "/missing.mp4"), 404},
      {encoded(deep(inside, 500) + "/f.mp4"), 404},                 // below a folder that is there
      {encoded(outside + "/missing.mp4"), 403},
      {encoded(deep(home / "out", 999) + "/missing.mp4"), 403},      // through a link out
      {encoded(inside + "/f.mp4/../f.mp4"), 404},                   // ".." after a file finds nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(serve_asset(c.path, std::nullopt, home).status, c.status) << c.path.substr(0, 60) << " (" << c.path.size() << ")";
  EXPECT_EQ(serve_asset(encoded(deep(home, 3000)), std::nullopt, home).body, "The path is longer than the system takes");
}

// What a whole-file answer would stream: read from the descriptor it holds.
std::string streamed(const AssetReply& reply) {
  std::string out(reply.length, '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(reply.file.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// A local program swaps a folder inside the home for a link to a folder
// outside, over and over, while the page asks for a file through it, whole
// and in parts: what is answered is always the file that was judged.
TEST_F(AssetFiles, AFolderSwappedForALinkNeverLeadsOutside) {
  const fs::path race = home / "race";
  write_file(race / "d" / "f.txt", "inside");
  write_file(dir / "outside" / "f.txt", "OUTSIDE");
  fs::create_directory_symlink(dir / "outside", race / "l");
  const std::string asked = encoded(race / "d" / "f.txt");
  FolderSwapper swapper(race / "d", race / "l");
  int inside = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool whole = i % 2 == 0;
    const auto reply = serve_asset(asked, whole ? std::nullopt : std::optional<std::string>("bytes=0-"), home);
    if (reply.status == 403) {
      ++refused;
      continue;
    }
    ASSERT_EQ(reply.status, whole ? 200 : 206) << i;
    EXPECT_EQ(whole ? streamed(reply) : reply.body, "inside") << "an answer held bytes from outside the home";
    ++inside;
  }
  EXPECT_GT(swapper.stop(), 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(inside, 0);
}

// A FIFO (or a link to one) is no file to show, and asking for it never
// waits for a writer.
TEST_F(AssetFiles, AFifoIsNotFoundAtOnce) {
  ASSERT_EQ(::mkfifo((home / "media" / "pipe.mp4").c_str(), 0600), 0);
  fs::create_symlink(home / "media" / "pipe.mp4", home / "pipe-link.mp4");
  for (const auto& p : {home / "media" / "pipe.mp4", home / "pipe-link.mp4"}) {
    EXPECT_EQ(serve_asset(encoded(p), std::nullopt, home).status, 404) << p;
    EXPECT_EQ(serve_asset(encoded(p), "bytes=0-9", home).status, 404) << p;
  }
}

TEST(AssetTypes, FollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.mp4", "video/mp4"},   {"a.WEBM", "video/webm"}, {"a.mkv", "video/x-matroska"}, {"a.mov", "video/quicktime"},
      {"a.mp3", "audio/mpeg"},  {"a.wav", "audio/wav"},   {"a.flac", "audio/flac"},      {"a.m4a", "audio/mp4"},
      {"a.jpg", "image/jpeg"},  {"a.png", "image/png"},   {"a.vtt", "text/vtt"},         {"a", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

class AssetPage : public WindowTest {};

TEST_F(AssetPage, ThePageShowsImagesFromHomeAndNothingFromOutside) {
  start_shell();
  wait_page_ready();
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 6, 4);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  const fs::path inside = home_->home() / "frame 1.png";
  const fs::path outside = home_->root() / "outside.png";
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, inside.c_str(), "png", nullptr, nullptr));
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, outside.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  const std::string load = R"(
    const load = (path) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth + 'x' + img.naturalHeight);
      img.onerror = () => resolve('refused');
      img.src = 'asset://localhost/' + encodeURIComponent(path);
    });)";
  auto got = page_call(view(), load + "return [await load(" + nlohmann::json(inside.string()).dump() + "), await load(" +
                                   nlohmann::json(outside.string()).dump() + ")];");
  EXPECT_EQ(got["value"], nlohmann::json({"6x4", "refused"}));
}

// ffmpeg's lavfi sources made into a file; false when it fails.
bool make_media(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  gint status = -1;
  return g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

TEST_F(AssetPage, VideoAndAudioPlayFromHomeAndSeekAndNothingPlaysFromOutside) {
  start_shell();
  wait_page_ready();
  const fs::path video = home_->home() / "clip 1.webm", audio = home_->home() / "tone.wav";
  const fs::path playback = home_->home() / "clip-playback-video.mp4", outside = home_->root() / "outside.webm";
  const std::vector<std::string> vp8 = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3",
                                        "-c:v", "libvpx", "-b:v", "200k"};
  ASSERT_TRUE(make_media(vp8, video));
  ASSERT_TRUE(make_media(vp8, outside));
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=2"}, audio));
  // As the transcode makes a playback video.
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-f", "lavfi", "-i",
                          "sine=duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags",
                          "+faststart", "-shortest"},
                         playback));
  // Each element is seeked once it can play: the player then reads from
  // the middle of the file. The first one also has GStreamer build its
  // registry in a fresh home, which takes a few seconds on a busy machine.
  const std::string play = R"(
    window.play = (tag, path) => new Promise((resolve) => {
      const media = document.createElement(tag);
      media.muted = true;
      media.preload = 'auto';
      const timer = setTimeout(() => resolve('no answer'), 25000);
      media.onerror = () => { clearTimeout(timer); resolve('error ' + (media.error && media.error.code)); };
      media.oncanplay = () => {
        media.oncanplay = null;
        media.onseeked = () => {
          clearTimeout(timer);
          resolve(tag + ' of ' + Math.round(media.duration) + ' s at ' + media.currentTime.toFixed(1));
        };
        media.currentTime = 1.5;
      };
      media.src = 'asset://localhost/' + encodeURIComponent(path);
      document.body.appendChild(media);
    });)";
  ASSERT_TRUE(page_call(view(), play + "return true;")["value"] == true);
  const struct {
    const char* tag;
    fs::path file;
    std::string expected;
  } cases[] = {{"video", video, "video of 3 s at 1.5"},
               {"video", playback, "video of 3 s at 1.5"},
               {"audio", audio, "audio of 2 s at 1.5"},
               {"video", outside, "error 4"}};
  for (const auto& c : cases) {
    auto got = page_call(view(), std::string("return await play('") + c.tag + "', " +
                                     nlohmann::json(c.file.string()).dump() + ");");
    EXPECT_EQ(got["value"], c.expected) << c.file << ": " << got.dump();
  }
}

// A frame from the web may not play the user's files, even knowing the
// address: only the application's page shows assets.
TEST_F(AssetPage, AFrameOfAnotherOriginPlaysNothingFromHome) {
  const fs::path video = home_->home() / "clip.webm";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libvpx"}, video));
  LocalServer server("<!doctype html><html><body><script>"
                     "const media = document.createElement('video');"
                     "media.muted = true;"
                     "media.onerror = () => parent.postMessage('error ' + (media.error && media.error.code), '*');"
                     "media.oncanplay = () => parent.postMessage('plays', '*');"
                     "media.src = 'asset://localhost/' + encodeURIComponent(" +
                     nlohmann::json(video.string()).dump() +
                     ");"
                     "document.body.appendChild(media);"
                     "</script></body></html>");
  PageSource page;
  const std::string index = "<!doctype html><html><head><script src=\"test.js\"></script></head><body><iframe src=\"" +
                            server.origin() + "/frame.html\"></iframe></body></html>";
  page.file = [index](std::string_view path) -> std::optional<std::string> {
    if (path == "index.html") return index;
    if (path == "test.js")
      return "window.frameReports = []; window.addEventListener('message', (e) => frameReports.push(e.data));";
    return std::nullopt;
  };
  page.csp = "default-src 'self'; script-src 'self'; frame-src " + server.origin();
  page.frame_origins = {server.origin()};
  start_shell({}, page);
  auto reports = [&] { return page_call(view(), "return window.frameReports || [];")["value"]; };
  ASSERT_TRUE(pump_until([&] { return !reports().empty(); })) << reports().dump();
  EXPECT_EQ(reports(), nlohmann::json({"error 4"}));
}

}  // namespace
}  // namespace arvelle::test
