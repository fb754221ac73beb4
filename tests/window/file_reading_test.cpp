// The page of the real window reads files whole: the file the backend opened
// and judged is read in the page's own process into one array, and only
// through the bridge; what lies outside the folders, or is swapped for a
// link to there while the page reads, is refused, and so are a file too
// large for one array and one that gets shorter while it is read, each
// with a message that says so. The page goes on while a large file is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "shell/page_files.hpp"
#include "shell/webkit_page_files.hpp"
#include "folder_swapper.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string q(const fs::path& p) { return json(p.string()).dump(); }

std::string sha256(const std::string& bytes) {
  gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                           bytes.size());
  std::string out(sum);
  g_free(sum);
  return out;
}

// The page's digest of what it read, as hex.
std::string digest_of_read(const fs::path& path) {
  return "const bytes = await arvelle.fs.readFile(" + q(path) +
         ");"
         "const sum = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));"
         "return { length: bytes.length, sum: Array.from(sum, (b) => b.toString(16).padStart(2, '0')).join('') };";
}

class FileReadingTest : public WindowTest {
 protected:
  json call(const std::string& body) { return page_call(view(), body); }
};

TEST_F(FileReadingTest, AFileOfTensOfMegabytesArrivesByteForByte) {
  start_shell();
  wait_page_ready();
  // Not a multiple of the reader's reads, so the last one is short.
  std::string bytes(40 * 1024 * 1024 + 12345, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  const fs::path file = home_->home() / "clips" / "talk.mp4";
  write_file(file, bytes);
  EXPECT_EQ(call(digest_of_read(file)), json({{"value", {{"length", bytes.size()}, {"sum", sha256(bytes)}}}}));
  // Two files at once, each whole and its own.
  const std::string other_bytes = bytes.substr(777, 9 * 1024 * 1024 + 7);
  const fs::path other = home_->home() / "clips" / "other.mp4";
  write_file(other, other_bytes);
  auto digest_body = [](const fs::path& p) {
    return "(async () => { const bytes = await arvelle.fs.readFile(" + q(p) +
           ");"
           "const sum = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));"
           "return Array.from(sum, (b) => b.toString(16).padStart(2, '0')).join(''); })()";
  };
  EXPECT_EQ(call("return await Promise.all([" + digest_body(file) + ", " + digest_body(other) + "]);"),
            json({{"value", {sha256(bytes), sha256(other_bytes)}}}));
  const fs::path empty = home_->home() / "empty.txt";
  write_file(empty, "");
  EXPECT_EQ(call(digest_of_read(empty)), json({{"value", {{"length", 0}, {"sum", sha256("")}}}}));
}

// More than one array can hold (4 GiB); the file is sparse, so nothing of
// that size is ever written or read.
TEST_F(FileReadingTest, AFileTooLargeForOneArrayIsRefusedWithAMessage) {
  start_shell();
  wait_page_ready();
  const fs::path file = home_->home() / "huge.bin";
  const uint64_t size = (uint64_t{1} << 32) + 1;
  {
    std::ofstream(file.string()).put('x');
  }
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
  EXPECT_EQ(call("return await arvelle.fs.readFile(" + q(file) + ");"),
            json({{"error", "the file is too large to be read whole: " + file.string() + " (" + std::to_string(size) +
                                " bytes)"}}));
}

// A local program swaps a folder of the home for a link to a folder outside
// while the page reads through it: each read gives the file inside or is
// refused, never the bytes outside.
TEST_F(FileReadingTest, AFolderSwappedForALinkWhileThePageReadsIsRefused) {
  const fs::path race = home_->home() / "race";
  const fs::path outside = home_->root() / "outside";
  write_file(race / "d" / "f", "inside");
  write_file(outside / "f", "OUTSIDE");
  fs::create_directory_symlink(outside, race / "l");
  start_shell();
  wait_page_ready();
  EXPECT_EQ(call("return await arvelle.fs.readFile(" + q(outside / "f") + ");"),
            json({{"error", "forbidden path: " + (outside / "f").string()}}));

  FolderSwapper swapper(race / "d", race / "l");
  const json got = call("const reads = Array.from({ length: 300 }, () => arvelle.fs.readFile(" + q(race / "d" / "f") +
                        ").then((b) => new TextDecoder().decode(b), (e) => 'refused: ' + e));"
                        "const counts = {};"
                        "for (const r of await Promise.all(reads)) counts[r] = (counts[r] || 0) + 1;"
                        "return counts;");
  const long swaps = swapper.stop();
  ASSERT_TRUE(got.contains("value")) << got.dump();
  const std::string refused = "refused: forbidden path: " + (race / "d" / "f").string();
  for (const auto& [answer, count] : got["value"].items())
    EXPECT_TRUE(answer == "inside" || answer == refused) << count << " reads answered " << answer;
  EXPECT_GT(swaps, 0);
  EXPECT_GT(got["value"].value(refused, 0), 0) << got.dump();
  EXPECT_GT(got["value"].value("inside", 0), 0) << got.dump();
}

// The page's hand-over of the files it reads, with a step of the test's
// own once the page's process holds a file and before the page is told.
class AfterHandOver final : public PageFiles {
 public:
  AfterHandOver(GtkWindowShell& shell, std::function<void()> then)
      : real_(shell, shell.web_view()), then_(std::move(then)) {}
  Result<std::string> hand_over(Fd file, uint64_t size) override {
    auto handle = real_.hand_over(std::move(file), size);
    then_();
    return handle;
  }

 private:
  WebkitPageFiles real_;
  std::function<void()> then_;
};

// A file handed over to the page's process is read only by the bridge's
// own reader: no script of the page has it, the page's scheme serves no
// bytes of it, and a page message without the launch's token opens
// nothing.
TEST_F(FileReadingTest, AFileHandedOverIsReadOnlyThroughTheBridge) {
  start_shell();
  wait_page_ready();
  const fs::path file = home_->home() / "notes.txt";
  write_file(file, "private notes");
  const Result<OJson> open = run_page_operation(shell().app(), "fs_read_open", json{{"path", file.string()}});
  ASSERT_TRUE(open) << open.error();
  const std::string handle = (*open)["handle"].get<std::string>();
  EXPECT_EQ(call("return typeof window.__arvelleReadFile + ' ' + Object.keys(window).filter((k) => /arvelle/i.test(k) "
                 "&& k !== 'arvelle' && k !== '__arvelleDeliver').join();"),
            json({{"value", "undefined "}}));
  EXPECT_EQ(call("try { const r = await fetch('arvelle://localhost/.read/" + handle +
                 "'); return r.ok ? await r.text() : 'not served'; } catch (e) { return 'not served'; }"),
            json({{"value", "not served"}}));
  // Messages of the page to the bridge's relay, as a script of the page can
  // send them, without the token and with a guessed one.
  const std::string refused = "The command bridge is not available to this frame";
  for (const std::string token : {"", "\"token\": \"guessed\", "})
    EXPECT_EQ(call("const answer = new Promise((resolve) => document.addEventListener('arvelle-bridge-answer-9999', "
                   "(e) => resolve(e.detail), { once: true }));"
                   "document.dispatchEvent(new CustomEvent('arvelle-bridge-call', { detail: '{\"call\":9999, " + token +
                   "\"kind\": \"op\", \"op\": \"fs_read_open\", \"args\": { \"path\": " + q(file) + " } }' }));"
                   "return await answer;"),
              json({{"value", {{"error", refused}}}}))
        << token;
}

// The old operation that answered a file's bytes as base64 text is no
// longer the page's, even with the launch's token.
TEST_F(FileReadingTest, TheBase64ReadIsNotGranted) {
  start_shell();
  wait_page_ready();
  const fs::path file = home_->home() / "notes.txt";
  write_file(file, "private notes");
  // A script of the page takes the token from the bridge's next message.
  EXPECT_EQ(call(R"(
    let token = null;
    const stringify = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value.token === 'string') token = value.token;
      return stringify.call(this, value, ...rest);
    };
    await arvelle.app.info();
    JSON.stringify = stringify;
    const answer = new Promise((resolve) => document.addEventListener('arvelle-bridge-answer-9999',
      (e) => resolve(e.detail), { once: true }));
    document.dispatchEvent(new CustomEvent('arvelle-bridge-call', { detail: JSON.stringify(
      { call: 9999, token, kind: 'op', op: 'fs_read', args: { path: )" + q(file) + R"( } }) }));
    return await answer;)"),
            json({{"value", {{"error", "operation fs_read is not granted to the page"}}}}));
}

// A file that gets shorter after it was opened, while the page reads it,
// is refused with the message that says so.
TEST_F(FileReadingTest, AFileThatGetsShorterWhileThePageReadsItIsRefusedSayingSo) {
  start_shell();
  wait_page_ready();
  const fs::path file = home_->home() / "shrinking.bin";
  write_file(file, std::string(3 << 20, 'x'));
  shell().app().manage<PageFiles>(std::make_shared<AfterHandOver>(shell(), [&] {
    ASSERT_EQ(::truncate(file.c_str(), 1 << 20), 0);
  }));
  EXPECT_EQ(call("return await arvelle.fs.readFile(" + q(file) + ");"),
            json({{"error", "the file got shorter while it was read"}}));
}

// While a large file is read the page goes on: its timers keep firing, and
// the longest wait between two is a small part of the read's whole time (a
// read that held the page would make one wait of nearly all of it). The
// file is sparse, so nothing of its size is written.
TEST_F(FileReadingTest, ThePageKeepsRunningWhileALargeFileIsRead) {
  start_shell();
  wait_page_ready();
  const fs::path file = home_->home() / "large.bin";
  const uint64_t size = uint64_t{256} << 20;
  {
    std::ofstream(file.string()).put('x');
  }
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
  const json got = call(R"(
    let longest = 0, last = performance.now(), ticking = true;
    const tick = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (ticking) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    const start = performance.now();
    const bytes = await arvelle.fs.readFile()" + q(file) + R"();
    const whole = performance.now() - start;
    ticking = false;
    return { length: bytes.length, first: bytes[0], whole, longest };)");
  ASSERT_TRUE(got.contains("value")) << got.dump();
  EXPECT_EQ(got["value"]["length"], size);
  EXPECT_EQ(got["value"]["first"], 'x');
  EXPECT_LT(got["value"]["longest"].get<double>(), got["value"]["whole"].get<double>() / 4) << got.dump();
}

}  // namespace
}  // namespace arvelle::test
