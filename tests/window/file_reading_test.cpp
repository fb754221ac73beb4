// The page of the real window reads files whole: the bytes come through the
// page's own scheme from the file the backend opened and judged, into one
// array; what lies outside the folders, or is swapped for a link to there
// while the page reads, is refused, and a file too large for one array is
// refused with a message that says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>

#include "shell/page_operations.hpp"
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
  // Not a multiple of the parts the page fetches, so the last one is short.
  std::string bytes(40 * 1024 * 1024 + 12345, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  const fs::path file = home_->home() / "clips" / "talk.mp4";
  write_file(file, bytes);
  EXPECT_EQ(call(digest_of_read(file)), json({{"value", {{"length", bytes.size()}, {"sum", sha256(bytes)}}}}));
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

// The bytes of an open file go to the page's own requests that carry the
// launch's token, and to nothing else.
TEST_F(FileReadingTest, TheBytesGoOnlyToRequestsWithTheToken) {
  start_shell();
  wait_page_ready();
  const fs::path file = home_->home() / "notes.txt";
  write_file(file, "private notes");
  std::promise<Result<OJson>> opened;
  ASSERT_TRUE(page_operations().dispatch(shell().app(), "fs_read_open", json{{"path", file.string()}},
                                         [&](Result<OJson> r) { opened.set_value(std::move(r)); }));
  auto answer = opened.get_future();
  ASSERT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const Result<OJson> open = answer.get();
  ASSERT_TRUE(open) << open.error();
  const std::string url = "arvelle://localhost/.read/" + (*open)["handle"].get<std::string>();
  struct Case {
    std::string headers;
    json expected;
  };
  const std::vector<Case> cases{
      {"{}", {{"status", 403}, {"text", "The file bridge is not available to this page"}}},
      {"{ 'X-Arvelle-Token': 'guessed' }", {{"status", 403}, {"text", "The file bridge is not available to this page"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("const r = await fetch(" + json(url).dump() + ", { headers: " + c.headers +
                   " }); return { status: r.status, text: await r.text() };"),
              json({{"value", c.expected}}))
        << c.headers;
  // Reading is all the scheme does, and its answer to another method says so.
  EXPECT_EQ(call("const r = await fetch(" + json(url).dump() +
                 ", { method: 'POST', body: 'x' }); return { status: r.status, text: await r.text() };"),
            json({{"value", {{"status", 405}, {"text", "The file bridge answers GET requests only, not POST"}}}}));
}

}  // namespace
}  // namespace arvelle::test
