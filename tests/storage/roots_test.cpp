// The workspace roots, the guard and the default workspace folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/path_text.hpp"
#include "storage/roots.hpp"
#include "storage_env.hpp"

namespace arvelle::test {
namespace {

// Both functions work on the text alone. Repeated separators, trailing separators and `.`
// components are dropped before splitting, while `..` is kept as written, so "x/../y" has folder
// "x/..". A trailing `..` has no final name, "/" and "" have neither part, and a bare name has an
// empty folder part.
TEST(PathText, FolderPartAndFinalName) {
  struct Case {
    std::string path;
    std::optional<std::string> folder, name;
  };
  const std::vector<Case> cases{
      {"/a/b/c.txt", "/a/b", "c.txt"},
      {"/a/b/", "/a", "b"},
      {"/a//b///", "/a", "b"},
      {"/a/./b", "/a", "b"},
      {"/a/b/.", "/a", "b"},
      {"/a/b/..", "/a/b", std::nullopt},
      {"/a", "/", "a"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"c.txt", "", "c.txt"},
      {"./c.txt", ".", "c.txt"},
      {"x/../y", "x/..", "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_part(c.path), c.folder) << c.path;
    EXPECT_EQ(final_name(c.path), c.name) << c.path;
  }
}

// Paths are compared whole component by whole component after the same tidying, so "/a/bc" does
// not start with "/a/b". Case matters, an absolute path never matches a relative one, and "/" is a
// prefix of every absolute path.
TEST(PathText, ComponentComparison) {
  struct Case {
    std::string path, prefix;
    bool starts, same;
  };
  const std::vector<Case> cases{
      {"/a/b", "/a/b", true, true},
      {"/a/b/c", "/a/b", true, false},
      {"/a/bc", "/a/b", false, false},
      {"/a/b", "/a/b/", true, true},
      {"/a//b/./", "/a/b", true, true},
      {"/a/B", "/a/b", false, false},
      {"/a/b", "a/b", false, false},
      {"/a/b/../c", "/a/b", true, false},  // `..` is a component like any other
      {"/x", "/", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_starts_with(c.path, c.prefix), c.starts) << c.path << " under " << c.prefix;
    EXPECT_EQ(same_path(c.path, c.prefix), c.same) << c.path << " == " << c.prefix;
  }
}

// The folder and all its ancestors are created, and a folder that already exists also counts as
// success. When a file stands where a folder is needed, the failure gives the system text with the
// errno in the form "(os error 20)".
TEST(PathText, CreateDirAllMakesAncestorsAndAcceptsExisting) {
  TempDir tmp;
  const auto deep = (tmp / "a/b/c/").string();
  ASSERT_TRUE(create_dir_all(deep));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(create_dir_all(deep));
  write_file(tmp / "file", "x");
  auto blocked = create_dir_all((tmp / "file/sub").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

struct GuardCase {
  std::string name;
  std::string target;  // relative to the temp folder; canonicalised before the test
  bool passes;
  bool is_root;
};

// Layout: the default root docs/Arvelle has a sibling ArvelleX that shares its name as a prefix; a
// configured root real/out is reached through the link `via`; and the link `escape` inside the
// default root leads outside every root.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "docs/Arvelle/proj");
    fs::create_directories(tmp / "docs/ArvelleX/proj");
    fs::create_directories(tmp / "real/out/proj");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "real", tmp / "via");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "docs/Arvelle/escape");
  }
  // Targets are resolved to canonical paths before the guard sees them, so `escape` becomes the
  // elsewhere folder and `..` components are resolved away.
  std::string canon(const std::string& rel) const { return canonical_text(tmp / rel); }
  TempDir tmp;
};

// The first root is the configured one and the second the default.
TEST_F(Guard, TargetsAgainstBothRoots) {
  // The configured root is written through a link and with a trailing
  // separator; it still matches the canonical targets.
  const WorkspaceRoots roots{(tmp / "via/out/").string(), (tmp / "docs/Arvelle").string()};
  const std::vector<GuardCase> cases{
      {"default root itself", "docs/Arvelle", true, true},
      {"inside default root", "docs/Arvelle/proj", true, false},
      {"prefix sibling", "docs/ArvelleX", false, false},
      {"inside prefix sibling", "docs/ArvelleX/proj", false, false},
      {"configured root through a link", "real/out", true, true},
      {"inside configured root", "real/out/proj", true, false},
      {"parent of a root", "docs", false, false},
      {"dot-dot out of a root", "docs/Arvelle/proj/../..", false, false},
      {"link inside a root to outside", "docs/Arvelle/escape", false, false},
  };
  // The guard passes a root and anything below it; is_workspace_root holds only for a root itself.
  for (const auto& c : cases) {
    const auto target = canon(c.target);
    EXPECT_EQ(ensure_within_workspace_roots(target, roots).has_value(), c.passes) << c.name;
    EXPECT_EQ(is_workspace_root(target, roots), c.is_root) << c.name;
  }
  // The refusal text carries the canonical target.
  auto refused = ensure_within_workspace_roots(canon("docs/ArvelleX"), roots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), outside_root_message(canon("docs/ArvelleX")));
}

// A root is usable only when it can be canonicalised: "~" is not expanded and a missing folder
// cannot be resolved, so each case refuses every target.
TEST_F(Guard, RootsThatCannotBeCanonicalisedLetNothingPass) {
  struct Case {
    std::string name;
    WorkspaceRoots roots;
  };
  const std::vector<Case> cases{
      {"no roots", {std::nullopt, std::nullopt}},
      {"home shorthand", {"~/Documents/Arvelle", std::nullopt}},
      {"missing folder", {(tmp / "missing").string(), std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ensure_within_workspace_roots(canon("docs/Arvelle/proj"), c.roots)) << c.name;
    EXPECT_FALSE(is_workspace_root(canon("docs/Arvelle"), c.roots)) << c.name;
  }
  // A missing configured root counts once it exists.
  WorkspaceRoots later{(tmp / "missing").string(), std::nullopt};
  fs::create_directories(tmp / "missing/proj");
  EXPECT_TRUE(ensure_within_workspace_roots(canon("missing/proj"), later));
}

// The results are held in plain bools so that the working folder is restored before any check
// runs.
TEST_F(Guard, RelativeRootResolvesAgainstTheWorkingFolder) {
  const auto previous = fs::current_path();
  fs::current_path(tmp.path());
  const WorkspaceRoots roots{"real/out", std::nullopt};
  const bool inside = ensure_within_workspace_roots(canon("real/out/proj"), roots).has_value();
  const bool outside = ensure_within_workspace_roots(canon("elsewhere"), roots).has_value();
  fs::current_path(previous);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(outside);
}

// Names that are not UTF-8 are compared by their raw bytes. In the refusal text the bad byte shows
// as the replacement character, UTF-8 bytes EF BF BD.
TEST_F(Guard, NonUtf8NamesCompareByBytesAndShowReplacementCharacters) {
  const std::string odd = "caf\xe9";
  fs::create_directories(tmp / "docs/Arvelle" / odd);
  fs::create_directories(tmp / "outside" / odd);
  const WorkspaceRoots roots{std::nullopt, (tmp / "docs/Arvelle").string()};
  EXPECT_TRUE(ensure_within_workspace_roots(canon("docs/Arvelle/" + odd), roots));
  auto refused = ensure_within_workspace_roots(canon("outside/" + odd), roots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), outside_root_message(canon("outside") + "/caf\xef\xbf\xbd"));
}

// A backend whose home, data and config folders lie in `tmp`, with no
// Documents folder named in the environment.
HeadlessOptions home_without_documents_setting(const TempDir& tmp) {
  HeadlessOptions o;
  o.env = {{"HOME", (tmp / "home").string()},
           {"XDG_DATA_HOME", (tmp / "data").string()},
           {"XDG_CONFIG_HOME", (tmp / "config").string()}};
  // With the Documents variable removed, the lookup has to fall back on the user-dirs file or on
  // the home folder.
  o.unset_env = {"XDG_DOCUMENTS_DIR"};
  return o;
}

// The answer is <Documents>/Arvelle, created on the first call, and the second call gives the same
// text. The saved output_path plays no part.
TEST(DefaultWorkspaceDir, CreatedUnderDocumentsAndAnsweredTwice) {
  StorageEnv env;
  env.set_output_path("/somewhere/else");  // never consulted by this command
  auto backend = env.start();
  const auto first = ok_of(backend->call("get_default_workspace_dir"));
  EXPECT_EQ(first, env.root.string());
  EXPECT_TRUE(fs::is_directory(env.root));
  EXPECT_EQ(ok_of(backend->call("get_default_workspace_dir")), first);
}

// With no Documents folder to find, the workspace folder goes directly under home.
TEST(DefaultWorkspaceDir, FallsBackToHomeWithoutDocuments) {
  TempDir tmp;
  fs::create_directories(tmp / "home");
  Headless backend(home_without_documents_setting(tmp));
  EXPECT_EQ(ok_of(backend.call("get_default_workspace_dir")), (tmp / "home/Arvelle").string());
  EXPECT_TRUE(fs::is_directory(tmp / "home/Arvelle"));
}

TEST(DefaultWorkspaceDir, UserDirsFileThatIsAFifoCountsAsAbsent) {
  TempDir tmp;
  fs::create_directories(tmp / "home/Documents");
  fs::create_directories(tmp / "config");
  // Opening a FIFO for reading blocks until a writer appears, so getting an answer shows that the
  // file was passed over; home/Documents exists here and is used.
  ASSERT_EQ(mkfifo((tmp / "config/user-dirs.dirs").c_str(), 0600), 0);
  Headless backend(home_without_documents_setting(tmp));
  EXPECT_EQ(ok_of(backend.call("get_default_workspace_dir")), (tmp / "home/Documents/Arvelle").string());
}

// A file standing at the root's path makes folder creation fail with EEXIST, and the system text
// is passed through.
TEST(DefaultWorkspaceDir, FolderThatCannotBeCreatedGivesTheSystemText) {
  StorageEnv env;
  write_file(env.root, "a file where the folder should be");
  auto backend = env.start();
  EXPECT_EQ(error_of(backend->call("get_default_workspace_dir")), "File exists (os error 17)");
}

}  // namespace
}  // namespace arvelle::test
