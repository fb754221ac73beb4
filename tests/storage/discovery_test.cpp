// Project discovery, file listing and the two deleting commands.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "immutable.hpp"
#include "storage/discovery.hpp"
#include "storage_env.hpp"

namespace arvelle::test {
namespace {

// Turns a reply's array of names into a set, so the checks hold whatever order the backend lists
// entries in; every element must be a string, and a repeated name would collapse into one.
std::set<std::string> as_set(const Json& names) {
  std::set<std::string> out;
  for (const auto& n : names) out.insert(n.get<std::string>());
  return out;
}

// Members initialise in declaration order, so env exists before backend is started from it; SetUp
// runs only after both, which means the workspace root folder is made after the backend is already
// running.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(env.root); }
  Json dir_arg(const fs::path& p) const { return {{"dir", p.string()}}; }
  StorageEnv env;
  std::unique_ptr<Headless> backend = env.start();
};

TEST_F(Discovery, OnlyFoldersWithARegularProjectManifest) {
  write_file(env.root / "proj/project.arv", "{}");
  fs::create_directories(env.root / "no-manifest");
  fs::create_directories(env.root / "manifest-is-folder/project.arv");
  write_file(env.root / "plain-file", "x");
  write_file(env.root / "caf\xe9/project.arv", "{}");  // name not UTF-8
  write_file(env.tmp / "elsewhere/imported/project.arv", "{}");
  fs::create_directory_symlink(env.tmp / "elsewhere/imported", env.root / "linked");
  write_file(env.root / "linked-manifest/real.arv", "{}");
  fs::create_symlink(env.root / "linked-manifest/real.arv", env.root / "linked-manifest/project.arv");

  // Only three folders qualify: proj with a regular manifest; linked, which counts under the
  // link's own name though its folder lies outside the root; and linked-manifest, whose manifest
  // is a link to a regular file. A folder without a manifest, a manifest that is a folder, a plain
  // file and the folder whose name is not UTF-8 are all left out.
  EXPECT_EQ(as_set(ok_of(backend->call("discover_workspace_projects", dir_arg(env.root)))),
            (std::set<std::string>{"proj", "linked", "linked-manifest"}));
}

TEST_F(Discovery, MissingFolderIsEmptyAndOutsideFolderIsRefused) {
  // A folder that does not exist is not an error: it simply holds no projects. The refusal for a
  // folder outside the root names its canonical path, not the spelling sent.
  EXPECT_EQ(ok_of(backend->call("discover_workspace_projects", dir_arg(env.root / "missing"))), Json::array());
  fs::create_directories(env.tmp / "outside");
  EXPECT_EQ(error_of(backend->call("discover_workspace_projects", dir_arg(env.tmp / "outside"))),
            outside_root_message(canonical_text(env.tmp / "outside")));
}

TEST_F(Discovery, ListingKeepsOnlyRegularFiles) {
  const auto media = env.root / "proj/media";
  write_file(media / "a.wav", "1");
  write_file(media / "b\xff.txt", "2");
  fs::create_directories(media / "frames");
  fs::create_symlink(media / "a.wav", media / "link-to-file");
  fs::create_directory_symlink(media / "frames", media / "link-to-folder");
  // The byte 0xFF cannot stand in UTF-8, so that name comes back with U+FFFD (bytes EF BF BD) in
  // its place. Links are dropped even when they lead to a regular file, and so are subfolders.
  EXPECT_EQ(as_set(ok_of(backend->call("list_dir_files", dir_arg(media)))),
            (std::set<std::string>{"a.wav", "b\xef\xbf\xbd.txt"}));
}

TEST_F(Discovery, ListingFailures) {
  write_file(env.root / "file", "x");
  fs::create_directories(env.tmp / "outside");
  struct Case {
    fs::path dir;
    std::string error;
  };
  // Only the folder that cannot be resolved is named as it was sent; the refusal for the outside
  // folder uses its canonical path. Each error text ends with the system's message and the number
  // of the system error.
  const std::vector<Case> cases{
      {env.root / "file", "Failed to read dir: Not a directory (os error 20)"},
      {env.root / "missing",
       "Invalid path '" + (env.root / "missing").string() + "': No such file or directory (os error 2)"},
      {env.tmp / "outside", outside_root_message(canonical_text(env.tmp / "outside"))},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(backend->call("list_dir_files", dir_arg(c.dir))), c.error) << c.dir;
}

TEST_F(Discovery, DeletePathsRemovesFilesAndCountsTheirBytes) {
  const auto m = env.root / "proj/media";
  write_file(m / "source.mp4", std::string(1000, 's'));
  write_file(m / "captions.vtt", std::string(20, 'c'));
  write_file(m / "frame.jpg", std::string(300, 'f'));
  write_file(m / "kept.txt", "k");
  fs::create_directories(m / "frames");
  write_file(m / "frames/inside.jpg", "i");
  fs::create_symlink(m / "frame.jpg", m / "frame-link");
  const Json paths = Json::array({(m / "source.mp4").string(), (m / "missing.wav").string(),
                                  (m / "captions.vtt").string(), (m / "captions.vtt").string(),
                                  (m / "frames").string(), (m / "frame-link").string()});
  // 1320 = 1000 for source.mp4 + 20 for captions.vtt, counted once although it is listed twice +
  // 300 for frame.jpg, reached through frame-link. The missing file and the folder add nothing and
  // raise no error.
  EXPECT_EQ(ok_of(backend->call("delete_paths", {{"paths", paths}})), 1320);
  EXPECT_FALSE(fs::exists(m / "source.mp4"));
  EXPECT_FALSE(fs::exists(m / "captions.vtt"));
  EXPECT_FALSE(fs::exists(m / "frame.jpg")) << "the link's target goes";
  EXPECT_TRUE(fs::is_symlink(m / "frame-link")) << "the link itself stays";
  EXPECT_TRUE(fs::exists(m / "frames/inside.jpg")) << "folders are left alone";
  EXPECT_TRUE(fs::exists(m / "kept.txt"));
  // An empty list deletes nothing and answers 0 rather than an error.
  EXPECT_EQ(ok_of(backend->call("delete_paths", {{"paths", Json::array()}})), 0);
}

TEST_F(Discovery, DeletePathsChecksEveryPathFirst) {
  write_file(env.root / "proj/a.txt", "a");
  write_file(env.tmp / "outside/b.txt", "b");
  const auto reply = backend->call(
      "delete_paths", {{"paths", Json::array({(env.root / "proj/a.txt").string(), (env.tmp / "outside/b.txt").string()})}});
  // a.txt lies inside the root, yet it survives: every path is checked against the roots before
  // any removal, and the refusal names the outside path in its canonical form.
  EXPECT_EQ(error_of(reply), outside_root_message(canonical_text(env.tmp / "outside/b.txt")));
  EXPECT_TRUE(fs::exists(env.root / "proj/a.txt"));
  EXPECT_TRUE(fs::exists(env.tmp / "outside/b.txt"));
}

TEST_F(Discovery, DeletePathsStopsAtTheFirstFailedRemoval) {
  const auto p = env.root / "proj";
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) write_file(p / name, name);
  ImmutableFile locked(p / "2.txt");
  // Where the immutable mark cannot be set, the removal would succeed, so the test would have
  // nothing to show and is skipped.
  if (!locked.active) GTEST_SKIP() << "the file system cannot mark a file immutable";
  const auto reply = backend->call(
      "delete_paths", {{"paths", Json::array({(p / "1.txt").string(), (p / "2.txt").string(), (p / "3.txt").string()})}});
  // Removal goes in list order: 1.txt is already gone when 2.txt fails, and 3.txt is never tried.
  // Nothing removed earlier is restored.
  EXPECT_EQ(error_of(reply), "Failed to delete: Operation not permitted (os error 1)");
  EXPECT_FALSE(fs::exists(p / "1.txt"));
  EXPECT_TRUE(fs::exists(p / "2.txt"));
  EXPECT_TRUE(fs::exists(p / "3.txt"));
}

TEST_F(Discovery, DeleteDirectoryRemovesTheTreeButNoLinkTarget) {
  write_file(env.tmp / "outside/keep.txt", "keep");
  write_file(env.root / "proj/media/a.wav", "a");
  write_file(env.root / "proj/frames/deep/er/f.jpg", "f");
  fs::create_directory_symlink(env.tmp / "outside", env.root / "proj/media/to-outside");
  fs::create_symlink(env.tmp / "outside/keep.txt", env.root / "proj/file-link");
  EXPECT_TRUE(ok_of(backend->call("delete_directory", {{"path", (env.root / "proj").string()}})).is_null());
  // symlink_status does not follow links, so this check would also fail if a dangling link named
  // proj were left behind. The link into outside is removed as an entry, not followed, so keep.txt
  // survives, and the root itself remains.
  EXPECT_FALSE(fs::exists(fs::symlink_status(env.root / "proj")));
  EXPECT_EQ(read_file(env.tmp / "outside/keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(env.root));
}

TEST_F(Discovery, DeleteDirectoryThroughALinkRemovesWhereItLeads) {
  write_file(env.root / "proj/project.arv", "{}");
  fs::create_directory_symlink(env.root / "proj", env.root / "alias");
  // The path given is a link: the folder it leads to is removed, while the link itself stays, now
  // dangling; is_symlink still sees it because it does not follow the link.
  EXPECT_TRUE(ok_of(backend->call("delete_directory", {{"path", (env.root / "alias").string()}})).is_null());
  EXPECT_FALSE(fs::exists(env.root / "proj"));
  EXPECT_TRUE(fs::is_symlink(env.root / "alias"));
}

TEST_F(Discovery, DeleteDirectoryAnswers) {
  write_file(env.root / "proj/file.txt", "x");
  fs::create_directories(env.tmp / "outside");
  fs::create_directory_symlink(env.root, env.tmp / "root-link");
  struct Case {
    std::string path;
    std::string error;  // empty: answers null
  };
  // A missing path and a path to a regular file both answer null and touch nothing. The root is
  // recognised both with a trailing slash and when it is reached through a link from outside, and
  // in both cases the refusal repeats the path as it was sent.
  const std::vector<Case> cases{
      {(env.root / "missing").string(), ""},
      {(env.root / "proj/file.txt").string(), ""},
      {env.root.string() + "/", "Refusing to delete workspace root directory itself: " + env.root.string() + "/"},
      {(env.tmp / "root-link").string(),
       "Refusing to delete workspace root directory itself: " + (env.tmp / "root-link").string()},
      {(env.tmp / "outside").string(), outside_root_message(canonical_text(env.tmp / "outside"))},
  };
  for (const auto& c : cases) {
    const auto reply = backend->call("delete_directory", {{"path", c.path}});
    if (c.error.empty())
      EXPECT_TRUE(ok_of(reply).is_null()) << c.path;
    else
      EXPECT_EQ(error_of(reply), c.error) << c.path;
  }
  // The file passed as a folder was left in place, and the refused outside folder still exists.
  EXPECT_TRUE(fs::exists(env.root / "proj/file.txt"));
  EXPECT_TRUE(fs::exists(env.tmp / "outside"));
}

TEST_F(Discovery, ConfiguredRootCountsAndCannotBeDeleted) {
  const auto configured = env.tmp / "projects";
  fs::create_directories(configured / "one");
  // Setting an output path makes that folder a root as well, though it lies outside env.root: the
  // folder itself is refused, while folders inside it may be deleted.
  env.set_output_path(configured.string());
  EXPECT_EQ(error_of(backend->call("delete_directory", {{"path", configured.string()}})),
            "Refusing to delete workspace root directory itself: " + configured.string());
  EXPECT_TRUE(ok_of(backend->call("delete_directory", {{"path", (configured / "one").string()}})).is_null());
  EXPECT_FALSE(fs::exists(configured / "one"));
}

// A folder inside the tree swapped for a link to a canary tree while the
// removal walks: the walk holds the real folder's handle and never enters
// the link, so the canary stays whole. Rounds go on until the walk has met
// swapped folders (the link it removed in place of the folder, or the moved
// folder it was inside and emptied), so the race is shown, not assumed.
TEST(DeleteRace, SwappedFolderNeverLeadsOutside) {
  TempDir tmp;
  const auto canary = tmp / "canary";
  for (int i = 0; i < 20; ++i) write_file(canary / ("c" + std::to_string(i)) / "precious.txt", "precious");
  // Counts the regular files below dir; an error ends the walk quietly, so a folder that does not
  // exist counts 0 rather than throwing.
  auto files_in = [](const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      n += it->is_regular_file();
    return n;
  };
  ASSERT_EQ(files_in(canary), 20u);
  // Each round's tree holds 60 folders of 5 files each, so every walk has 300 files to remove.
  constexpr int kFolders = 60, kFiles = 5;
  constexpr int kMinRounds = 30, kMaxRounds = 400, kWantedMet = 5;
  int met = 0, round = 0;
  // At least 30 rounds always run; after that, rounds go on only while fewer than 5 swaps have
  // been met, up to 400 rounds in all.
  for (; round < kMinRounds || (met < kWantedMet && round < kMaxRounds); ++round) {
    const auto tree = tmp / ("tree" + std::to_string(round));
    for (int i = 0; i < kFolders; ++i)
      for (int f = 0; f < kFiles; ++f) write_file(tree / ("d" + std::to_string(i)) / ("f" + std::to_string(f)), "x");
    // Moved folders are named by round and index, so the renames of one round never collide with
    // what an earlier round left behind.
    const auto moved = [&](int i) { return tmp / ("moved" + std::to_string(round) + "-" + std::to_string(i)); };
    std::atomic<bool> walking{false}, done{false};
    std::vector<int> swapped;  // folders replaced by a link while the walk ran
    // The swapper waits for the walk to start, then works from the last folder down: each folder
    // is renamed away and a link to the canary takes its name. A rename that fails, for example
    // because the walk already removed that folder, is skipped, and a swap is recorded only if its
    // link was made before the walk ended.
    std::thread swapper([&] {
      while (!walking.load()) std::this_thread::yield();
      for (int i = kFolders - 1; i >= 0 && !done.load(); --i) {
        const auto d = tree / ("d" + std::to_string(i));
        std::error_code ec;
        fs::rename(d, moved(i), ec);
        if (ec) continue;
        fs::create_directory_symlink(canary, d, ec);
        if (!ec && !done.load()) swapped.push_back(i);
      }
    });
    // The tree is resolved before the swapper is released, so the path handed to the removal is
    // fixed before any swap can happen.
    const auto canonical = fs::canonical(tree).string();
    walking = true;
    (void)remove_directory_no_follow(canonical);
    done = true;
    swapper.join();
    ASSERT_EQ(files_in(canary), 20u) << "round " << round;
    for (const int i : swapped) {
      std::error_code ec;
      // A swap was met mid-walk if the link at the folder's name is gone, because the walk removed
      // it as an entry, or if the moved folder lost files, because the walk was inside it. Passing
      // an error code makes a failed lookup count as absent instead of throwing.
      const bool link_removed = !fs::exists(fs::symlink_status(tree / ("d" + std::to_string(i)), ec));
      if (link_removed || files_in(moved(i)) < kFiles) ++met;
    }
  }
  // met counts only swaps the walk actually crossed, so rounds with no such swap would prove
  // nothing about the canary.
  EXPECT_GE(met, kWantedMet) << "no swap landed mid-walk in " << round << " rounds";
}

}  // namespace
}  // namespace arvelle::test
