// Source copies into a workspace that are killed part-way, or that run side
// by side onto one name: the copy's name holds a whole file, and what a
// killed copy leaves beside it is one file at most, gone with the next copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "storage_env.hpp"

namespace arvelle::test {
namespace {

constexpr const char* kTargetName = "clip-01-source-video.mp4";

// A workspace in memory (see ScratchDir), large sources beside it.
struct CopyEnv {
  StorageEnv env;
  ScratchDir scratch;
  fs::path root = scratch / "ws";
  fs::path media = root / "proj/media";
  fs::path target = media / kTargetName;

  CopyEnv() {
    fs::create_directories(media);
    env.set_output_path(root.string());
  }
  fs::path source(char fill, size_t bytes) const {
    const auto path = scratch / (std::string("source-") + fill + ".mp4");
    write_file(path, std::string(bytes, fill));
    return path;
  }
  Json copy_args(const fs::path& source) const {
    return {{"sourcePath", source.string()}, {"outputDir", media.string()}, {"fileId", "clip-01"},
            {"extension", "mp4"}};
  }
  // What copy_file answers.
  std::string output_path() const { return canonical_text(media) + "/" + kTargetName; }
  // Everything in the media folder but the copy itself.
  std::vector<fs::path> others() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(media))
      if (e.path().filename() != kTargetName) out.push_back(e.path());
    return out;
  }
};

bool answered(Headless& backend, const Json& id) {
  for (const auto& line : backend.lines())
    if (line.is_object() && line.contains("id") && line["id"] == id) return true;
  return false;
}

// The files beside the target that are being written: neither there
// before (`known`, by inode) nor complete.
std::vector<ino_t> inodes(const std::vector<fs::path>& paths) {
  std::vector<ino_t> out;
  for (const auto& p : paths)
    if (struct stat st{}; ::lstat(p.c_str(), &st) == 0) out.push_back(st.st_ino);
  return out;
}

bool copy_under_way(const CopyEnv& c, const std::vector<ino_t>& known, size_t size) {
  for (const auto& p : c.others()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || std::find(known.begin(), known.end(), st.st_ino) != known.end()) continue;
    if (st.st_size > 0 && static_cast<size_t>(st.st_size) < size) return true;
  }
  return false;
}

// Kills the backend as soon as a new part of the copy stands beside the
// target; tells whether it did (rather than the copy ending first).
bool kill_mid_copy(const CopyEnv& c, const fs::path& source, size_t size) {
  const auto known = inodes(c.others());
  auto backend = c.env.start();
  const Json id = backend->send("copy_file", c.copy_args(source));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool midway = false;
  while (!midway && !answered(*backend, id) && std::chrono::steady_clock::now() < give_up)
    midway = copy_under_way(c, known, size);
  ::kill(backend->pid(), SIGKILL);
  EXPECT_TRUE(backend->wait_exit());
  return midway;
}

TEST(InterruptedCopy, KilledCopiesLeaveOnePartialFileAtMost) {
  CopyEnv c;
  constexpr size_t kSize = size_t{192} << 20;
  const auto source = c.source('a', kSize);
  int cut = 0;
  for (int attempt = 0; attempt < 40 && cut < 6; ++attempt) {
    if (kill_mid_copy(c, source, kSize)) ++cut;
    const auto left = c.others();
    EXPECT_LE(left.size(), 1u) << "after " << cut << " copies killed midway, first " << left.front();
  }
  ASSERT_GE(cut, 3) << "the copies ended before they could be killed";

  // The next copy that completes leaves its file alone, also in a listing.
  auto backend = c.env.start();
  EXPECT_EQ(ok_of(backend->call("copy_file", c.copy_args(source)))["output_path"], c.output_path());
  EXPECT_EQ(c.others(), std::vector<fs::path>{});
  EXPECT_EQ(ok_of(backend->call("list_dir_files", {{"dir", c.media.string()}})), Json::array({kTargetName}));
  EXPECT_EQ(fs::file_size(c.target), kSize);
}

// Copies of two sources onto one name, from two processes and two calls
// of one process at once: each answers, and the name holds one source
// whole, never a mixture or a part.
TEST(InterruptedCopy, CopiesOntoOneNameSideBySideEachLeaveAWholeFile) {
  CopyEnv c;
  constexpr size_t kSize = size_t{48} << 20;
  const std::string a(kSize, 'a'), b(kSize, 'b');
  const auto source_a = c.source('a', kSize), source_b = c.source('b', kSize);
  auto first = c.env.start(), second = c.env.start();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Json one = first->send("copy_file", c.copy_args(source_a));
    const Json two = second->send("copy_file", c.copy_args(source_b));
    const Json three = first->send("copy_file", c.copy_args(round % 2 ? source_a : source_b));
    const std::vector<std::pair<Headless*, Json>> calls{{first.get(), one}, {second.get(), two}, {first.get(), three}};
    for (const auto& [backend, id] : calls)
      EXPECT_EQ(ok_of(backend->wait_reply(id))["output_path"], c.output_path());
    const std::string copied = read_file(c.target);
    EXPECT_TRUE(copied == a || copied == b) << "a copy of " << copied.size() << " bytes, starting with "
                                            << copied.substr(0, 1);
    EXPECT_EQ(c.others(), std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace arvelle::test
