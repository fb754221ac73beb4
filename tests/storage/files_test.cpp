// Copying media into a workspace, writing and reading artifacts, sizes,
// and the one refusal of every guarded command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/workspace_files.hpp"
#include "storage_env.hpp"

namespace arvelle::test {
namespace {

// As in the other fixtures, env is built before backend is started from it, and source is taken
// from env.tmp; SetUp, which makes the root and writes the 20-byte source, runs after the backend
// is already up.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(env.root);
    write_file(source, "original media bytes");
  }
  // Builds copy_file arguments; the defaults name the copy clip-01-source-video.mp4, and the
  // extension may be given with or without its leading dot.
  Json copy_args(const fs::path& src, const fs::path& out, const std::string& id = "clip-01",
                 const std::string& ext = ".mp4") const {
    return {{"sourcePath", src.string()}, {"outputDir", out.string()}, {"fileId", id}, {"extension", ext}};
  }
  StorageEnv env;
  fs::path source = env.tmp / "user/Videos/talk.mp4";
  std::unique_ptr<Headless> backend = env.start();
};

TEST(SourceCopyName, FromIdAndExtension) {
  struct Case {
    std::string id, ext, name;
  };
  // The cases show how the name is made: a leading dot of the extension is dropped and other dots
  // are removed (tar.gz becomes targz, .. becomes empty, which still leaves the trailing dot), the
  // id loses slashes, dots and spaces, and an id left empty, as with a non-ASCII letter followed
  // by /., becomes output. Letter case is kept.
  for (const auto& c : std::vector<Case>{{"clip-01", ".mp4", "clip-01-source-video.mp4"},
                                         {"clip-01", "mp4", "clip-01-source-video.mp4"},
                                         {"clip_A", ".MOV", "clip_A-source-video.MOV"},
                                         {"x", "", "x-source-video."},
                                         {"x", "tar.gz", "x-source-video.targz"},
                                         {"x", "..", "x-source-video."},
                                         {"../x y", "mp4", "xy-source-video.mp4"},
                                         {"\xc3\xbc/.", "wav", "output-source-video.wav"}})
    EXPECT_EQ(source_copy_name(c.id, c.ext), c.name) << c.id << " " << c.ext;
}

TEST_F(Files, CopyIntoTheMediaFolder) {
  const auto media = env.root / "proj/media";
  ::chmod(source.c_str(), 0640);
  const auto reply = ok_of(backend->call("copy_file", copy_args(source, media)));
  const auto expected = canonical_text(media) + "/clip-01-source-video.mp4";
  EXPECT_EQ(reply, Json({{"output_path", expected}}));
  EXPECT_EQ(read_file(expected), "original media bytes");
  EXPECT_EQ(fs::status(expected).permissions(), fs::perms(0640));
  // Counting every entry shows that the copy leaves no other file, such as a temporary one, in the
  // folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(media)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file stays behind";

  // A second copy of another file replaces the first.
  write_file(env.tmp / "other.mp4", "other");
  // An extension given without its dot yields the same name, so this second copy lands on the
  // first one's name and its content replaces it.
  EXPECT_EQ(ok_of(backend->call("copy_file", copy_args(env.tmp / "other.mp4", media, "clip-01", "mp4"))),
            Json({{"output_path", expected}}));
  EXPECT_EQ(read_file(expected), "other");
}

TEST_F(Files, CopyOntoItselfCopiesNothing) {
  const auto media = env.root / "proj/media";
  write_file(media / "clip-01-source-video.mp4", "already here");
  const auto expected = canonical_text(media) + "/clip-01-source-video.mp4";
  fs::create_directory_symlink(media, env.root / "media-link");
  // Three spellings of the target itself: direct, through a directory link, and through ../media.
  // Each resolves to the same file, so the copy answers the canonical target path and leaves the
  // file's bytes as they were instead of truncating them.
  for (const auto& src : {media / "clip-01-source-video.mp4", env.root / "media-link/clip-01-source-video.mp4",
                          media / "../media/clip-01-source-video.mp4"}) {
    EXPECT_EQ(ok_of(backend->call("copy_file", copy_args(src, media))), Json({{"output_path", expected}})) << src;
    EXPECT_EQ(read_file(expected), "already here");
  }
}

// A second name of the user's original at the target: the original keeps
// every byte.
TEST_F(Files, LinkAtTheTargetNeverTruncatesTheSource) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& target)> plant;
  };
  const std::vector<Case> cases{
      {"hard link", [&](const fs::path& t) { fs::create_hard_link(source, t); }},
      {"symbolic link", [&](const fs::path& t) { fs::create_symlink(source, t); }},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, proj-0 and proj-1, from its index in the vector, so the
    // second link is not planted over the first case's copy.
    const auto media = env.root / ("proj-" + std::to_string(&c - cases.data()));
    fs::create_directories(media);
    c.plant(media / "clip-01-source-video.mp4");
    const auto reply = backend->call("copy_file", copy_args(source, media));
    EXPECT_EQ(ok_of(reply)["output_path"], canonical_text(media) + "/clip-01-source-video.mp4") << c.name;
    // Whether the target name is a hard link or a symbolic link to the source, the answer still
    // names the target and the source keeps all 20 bytes.
    EXPECT_EQ(read_file(source), "original media bytes") << c.name;
  }
}

TEST_F(Files, LinkToAnotherFileAtTheTargetIsReplaced) {
  const auto media = env.root / "proj/media";
  fs::create_directories(media);
  write_file(env.tmp / "canary", "canary");
  fs::create_symlink(env.tmp / "canary", media / "clip-01-source-video.mp4");
  ok_of(backend->call("copy_file", copy_args(source, media)));
  EXPECT_EQ(read_file(env.tmp / "canary"), "canary");
  // Unlike write_workspace_files, which refuses a link at the name, copy_file replaces the link
  // with a regular file, and the file the link pointed to is unchanged.
  EXPECT_FALSE(fs::is_symlink(media / "clip-01-source-video.mp4"));
  EXPECT_EQ(read_file(media / "clip-01-source-video.mp4"), "original media bytes");
}

TEST_F(Files, CopyFailures) {
  write_file(env.root / "blocker", "x");
  fs::create_directories(env.tmp / "user/folder");
  struct Case {
    std::string name;
    fs::path src, out;
    std::function<std::string()> error;
  };
  // The first case fails while the output folder is being made. outside/media and a/media exist
  // afterwards, so the guard and the source checks run after the output folder is made. Only the
  // missing source is named as sent; the outside folder is named in its canonical form.
  const std::vector<Case> cases{
      {"output folder cannot be made", source, env.root / "blocker/media",
       [] { return std::string("Failed to create output dir: Not a directory (os error 20)"); }},
      {"output folder outside the roots", source, env.tmp / "outside/media",
       [&] { return outside_root_message(canonical_text(env.tmp / "outside/media")); }},
      {"missing source", env.tmp / "user/missing.mp4", env.root / "a/media",
       [&] {
         return "Source file not found '" + (env.tmp / "user/missing.mp4").string() +
                "': No such file or directory (os error 2)";
       }},
      {"folder as source", env.tmp / "user/folder", env.root / "b/media",
       [&] { return "Source is not a file: " + (env.tmp / "user/folder").string(); }},
  };
  for (const auto& c : cases) {
    const auto reply = backend->call("copy_file", copy_args(c.src, c.out));
    EXPECT_EQ(error_of(reply), c.error()) << c.name;
  }
  // Folders made before a refusal stay, empty.
  EXPECT_TRUE(fs::is_empty(env.tmp / "outside/media"));
  EXPECT_TRUE(fs::is_empty(env.root / "a/media"));
}

TEST_F(Files, WriteArtifactsInBothForms) {
  const auto p = env.root / "proj";
  // Both entry forms are accepted: an object with path and content, whose extra field x is
  // ignored, and a two-element array holding the path and then the content. The sub folder is made
  // as needed.
  const Json files = Json::array({Json{{"path", (p / "transcript.json").string()}, {"content", "[1]"}, {"x", 1}},
                                  Json::array({(p / "sub/summary.md").string(), "# caf\xc3\xa9"})});
  EXPECT_TRUE(ok_of(backend->call("write_workspace_files", {{"files", files}})).is_null());
  EXPECT_EQ(read_file(p / "transcript.json"), "[1]");
  EXPECT_EQ(read_file(p / "sub/summary.md"), "# caf\xc3\xa9");
  // An empty list writes nothing and answers null.
  EXPECT_TRUE(ok_of(backend->call("write_workspace_files", {{"files", Json::array()}})).is_null());
}

TEST_F(Files, WriteChecksEveryEntryBeforeWriting) {
  const Json files = Json::array({Json{{"path", (env.root / "one/a.txt").string()}, {"content", "a"}},
                                  Json{{"path", (env.root / "two/b.txt").string()}, {"content", "b"}},
                                  Json{{"path", (env.tmp / "outside/c.txt").string()}, {"content", "c"}},
                                  Json{{"path", (env.root / "four/d.txt").string()}, {"content", "d"}}});
  const auto reply = backend->call("write_workspace_files", {{"files", files}});
  EXPECT_EQ(error_of(reply), outside_root_message(canonical_text(env.tmp / "outside")));
  // Checking goes entry by entry, making each folder and then testing it: one, two and outside
  // were made, four never was because checking stopped at the outside entry, and no file was
  // written. The refusal names the canonical folder, not the file.
  EXPECT_TRUE(fs::is_empty(env.root / "one"));
  EXPECT_TRUE(fs::is_empty(env.root / "two"));
  EXPECT_TRUE(fs::is_empty(env.tmp / "outside"));
  EXPECT_FALSE(fs::exists(env.root / "four"));
}

TEST_F(Files, WriteEntryFailures) {
  struct Case {
    std::string path, error;
  };
  write_file(env.root / "blocker", "x");
  // Empty and root paths are refused by name before any folder is made; a regular file standing
  // where the parent folder should be gives the system error with the path as sent; a file name of
  // .. is refused after its folder has been made.
  const std::vector<Case> cases{
      {"", "Invalid file path ''"},
      {"/", "Invalid file path '/'"},
      {(env.root / "blocker/x.txt").string(),
       "Failed to create dir for '" + (env.root / "blocker/x.txt").string() + "': File exists (os error 17)"},
      {(env.root / "up/..").string(), "Invalid file name '" + (env.root / "up/..").string() + "'"},
  };
  for (const auto& c : cases) {
    const auto reply = backend->call("write_workspace_files",
                                     {{"files", Json::array({Json{{"path", c.path}, {"content", "x"}}})}});
    EXPECT_EQ(error_of(reply), c.error) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(env.root / "up")) << "the folder was made and tested first";
}

TEST_F(Files, WriteStopsAtTheFirstFailedWrite) {
  const auto p = env.root / "proj";
  fs::create_directories(p / "taken.txt");
  const Json files = Json::array({Json{{"path", (p / "first.txt").string()}, {"content", "1"}},
                                  Json{{"path", (p / "taken.txt").string()}, {"content", "2"}},
                                  Json{{"path", (p / "third.txt").string()}, {"content", "3"}}});
  // Writes happen in list order once every check has passed: first.txt is written, taken.txt fails
  // because a folder stands at its name, which is reported with its canonical folder, and
  // third.txt is never written. first.txt is not undone.
  EXPECT_EQ(error_of(backend->call("write_workspace_files", {{"files", files}})),
            "Failed to write '" + canonical_text(p) + "/taken.txt': Is a directory (os error 21)");
  EXPECT_EQ(read_file(p / "first.txt"), "1");
  EXPECT_FALSE(fs::exists(p / "third.txt"));
}

// A workspace file named as a writer's temporary file would be taken for a
// leftover and removed by the next save of the file it stands for, after it
// had been answered as saved: such names are refused before anything is
// written.
TEST_F(Files, ATemporaryFileNameIsRefusedBeforeAnythingIsWritten) {
  const auto p = env.root / "proj";
  fs::create_directories(p);
  const Json files = Json::array({Json{{"path", (p / "notes.md").string()}, {"content", "notes"}},
                                  Json{{"path", (p / ".notes.md.tmp").string()}, {"content", "kept?"}}});
  EXPECT_EQ(error_of(backend->call("write_workspace_files", {{"files", files}})),
            "Failed to write '" + (p / ".notes.md.tmp").string() +
                "': a name of the form .<name>.tmp is kept for the temporary files of saving");
  // The refusal comes during checking, so even notes.md, listed first and valid, is not written.
  EXPECT_EQ(names_in(p), std::set<std::string>{});
  // Names that only look alike are written as any other.
  const Json alike = Json::array({Json{{"path", (p / ".tmp").string()}, {"content", "1"}},
                                  Json{{"path", (p / "..tmp").string()}, {"content", "2"}},
                                  Json{{"path", (p / ".notes.md.tmp.txt").string()}, {"content", "3"}},
                                  Json{{"path", (p / "notes.tmp").string()}, {"content", "4"}}});
  // Only a dot, a nonempty name and .tmp make the reserved form: .tmp is too short, ..tmp has an
  // empty name, and .notes.md.tmp.txt and notes.tmp do not fit the form, so all four are written.
  EXPECT_TRUE(ok_of(backend->call("write_workspace_files", {{"files", alike}})).is_null());
  EXPECT_EQ(names_in(p), (std::set<std::string>{".tmp", "..tmp", ".notes.md.tmp.txt", "notes.tmp"}));
}

TEST_F(Files, WriteRefusesALinkAtTheFileName) {
  const auto p = env.root / "proj";
  fs::create_directories(p);
  write_file(env.tmp / "canary", "canary");
  fs::create_symlink(env.tmp / "canary", p / "summary.md");
  const auto reply = backend->call(
      "write_workspace_files", {{"files", Json::array({Json{{"path", (p / "summary.md").string()}, {"content", "x"}}})}});
  // The refusal names the canonical folder, and nothing is written through the link, so the file
  // it points to is unchanged.
  EXPECT_EQ(error_of(reply),
            "Failed to write '" + canonical_text(p) + "/summary.md': refusing to write through a symbolic link");
  EXPECT_EQ(read_file(env.tmp / "canary"), "canary");
}

TEST_F(Files, MalformedEntryRefusedBeforeAnythingIsMade) {
  struct Case {
    Json element;
    std::string complaint;
  };
  // Each element fails while the arguments are decoded, before any entry is checked, so no folder
  // is made, not even for the first case, whose path is valid. The complaint is the decoder's text
  // after a fixed prefix.
  const std::vector<Case> cases{
      {Json{{"path", (env.root / "new/x.txt").string()}}, "missing field `content`"},
      {Json::object(), "missing field `path`"},
      {Json::array({"a", "b", "c"}), "invalid length 3, expected struct WorkspaceFile with 2 elements"},
      {Json::array({"a", 1}), "invalid type: integer `1`, expected a string"},
      {Json("a"), "invalid type: string \"a\", expected struct WorkspaceFile"},
  };
  for (const auto& c : cases) {
    const auto reply = backend->call("write_workspace_files", {{"files", Json::array({c.element})}});
    EXPECT_EQ(error_of(reply), "invalid args `files` for command `write_workspace_files`: " + c.complaint);
  }
  EXPECT_FALSE(fs::exists(env.root / "new"));
}

TEST_F(Files, ReadWorkspaceFile) {
  write_file(env.tmp / "outside/notes.txt", "outside text");
  write_file(env.root / "bad.txt", "\xc3(");
  fs::create_directories(env.root / "folder");
  // read_workspace_file reads outside the roots too; a missing file, a file that is not valid
  // UTF-8 and a folder all answer null rather than an error.
  EXPECT_EQ(ok_of(backend->call("read_workspace_file", {{"path", (env.tmp / "outside/notes.txt").string()}})),
            "outside text");
  for (const auto& p : {env.root / "missing.txt", env.root / "bad.txt", env.root / "folder"})
    EXPECT_TRUE(ok_of(backend->call("read_workspace_file", {{"path", p.string()}})).is_null()) << p;
}

TEST_F(Files, FileMetadata) {
  fs::create_symlink(source, env.tmp / "link.mp4");
  // The size follows the link: 20 is the length of "original media bytes".
  EXPECT_EQ(ok_of(backend->call("get_file_metadata", {{"path", (env.tmp / "link.mp4").string()}})),
            Json({{"size_bytes", 20}}));
  struct stat st{};
  ::stat(env.root.c_str(), &st);
  // For a folder, the size is whatever stat reports, so the test compares against stat rather than
  // a fixed number.
  EXPECT_EQ(ok_of(backend->call("get_file_metadata", {{"path", env.root.string()}}))["size_bytes"], st.st_size);
  // A missing path gives the bare system error, without the path.
  EXPECT_EQ(error_of(backend->call("get_file_metadata", {{"path", (env.tmp / "missing").string()}})),
            "No such file or directory (os error 2)");
}

// A missing folder spelled with `.` components is made with every missing
// ancestor, by each command that makes its folder.
TEST_F(Files, MissingFoldersSpelledWithDotsAreMade) {
  struct Spelling {
    std::string spelled, made;  // below a fresh folder of the root
  };
  // Each spelling puts . components, and in one case a doubled slash, into a missing path; made is
  // the folder the spelling reduces to. For example, e/.//./f/. becomes e/f, with e made along the
  // way.
  const std::vector<Spelling> spellings{{"q/.", "q"}, {"a/./b", "a/b"}, {"c/./d/./", "c/d"}, {"e/.//./f/.", "e/f"}};
  struct Command {
    std::string name;
    std::function<Json(const std::string& dir)> call;
    std::string file;  // what the call leaves in the folder
  };
  const std::vector<Command> commands{
      {"write_project_manifest",
       [&](const std::string& dir) {
         return backend->call("write_project_manifest", {{"dir", dir}, {"manifestJson", "p"}});
       },
       "project.arv"},
      {"write_workspace_manifest",
       [&](const std::string& dir) {
         return backend->call("write_workspace_manifest", {{"dir", dir}, {"manifestJson", "w"}});
       },
       "arvelle.workspace.json"},
      {"copy_file", [&](const std::string& dir) { return backend->call("copy_file", copy_args(source, dir)); },
       "clip-01-source-video.mp4"},
      {"write_workspace_files",
       [&](const std::string& dir) {
         return backend->call("write_workspace_files",
                              {{"files", Json::array({Json{{"path", dir + "/./notes.md"}, {"content", "n"}}})}});
       },
       "notes.md"},
  };
  for (const auto& command : commands) {
    for (const auto& s : spellings) {
      // Each command and spelling gets a fresh base folder, named by the command and the
      // spelling's index, so no run finds a folder that an earlier run made.
      const auto base = env.root / (command.name + "-" + std::to_string(&s - spellings.data()));
      const auto reply = command.call(base.string() + "/" + s.spelled);
      EXPECT_EQ(error_of(reply), "") << command.name << " " << s.spelled;
      EXPECT_TRUE(fs::is_regular_file(base / s.made / command.file)) << command.name << " " << s.spelled;
    }
  }
}

// The page goes on with the path the answer names, so the copy is made
// where that text leads: a folder whose name is not UTF-8 is told with
// U+FFFD in place of the bad bytes.
TEST_F(Files, CopyIntoAFolderWhoseNameIsNotUtf8) {
  // The page can only send text, so it reaches such a folder through a link.
  const auto raw = env.root / "caf\xe9";
  const auto told = env.root / "caf\xef\xbf\xbd";  // the same name as the answer spells it
  const auto alias = env.root / "alias";
  fs::create_directories(raw / "media");
  fs::create_directory_symlink(raw, alias);
  const auto reply = backend->call("copy_file", copy_args(source, alias / "media"));
  // The link resolves to the raw folder, but the copy goes to the name as the answer spells it,
  // with U+FFFD; that folder does not exist yet, so the copy fails with the system error.
  EXPECT_EQ(error_of(reply), "Failed to copy source into workspace: No such file or directory (os error 2)");

  // Where a folder of the told name exists, the copy lands there and the
  // answer names it.
  fs::create_directories(told / "media");
  const auto copied = ok_of(backend->call("copy_file", copy_args(source, alias / "media")));
  const std::string output_path = copied["output_path"];
  EXPECT_EQ(output_path, canonical_text(told / "media") + "/clip-01-source-video.mp4");
  EXPECT_EQ(read_file(output_path), "original media bytes");
  // The copy went into the told folder, and the raw folder's media stays empty.
  EXPECT_TRUE(fs::is_empty(raw / "media"));

  // The told folder is guarded like any other.
  const auto outside = env.tmp / "outside";
  fs::create_directories(outside);
  fs::create_directories(raw / "up");
  fs::create_directory_symlink(outside, told / "up");
  // raw/up is a real folder inside the root, but the told name up leads outside; the refusal names
  // outside, which shows that the guard is applied to the told path.
  EXPECT_EQ(error_of(backend->call("copy_file", copy_args(source, alias / "up"))),
            outside_root_message(canonical_text(outside)));
  EXPECT_TRUE(fs::is_empty(outside));
}

// A name that is a second name of a file elsewhere: the new text replaces
// the name, and the other file keeps its bytes.
TEST_F(Files, WriteOverAHardLinkLeavesTheLinkedFileAlone) {
  const auto p = env.root / "proj";
  fs::create_directories(p);
  write_file(env.tmp / "outside.txt", "outside text");
  fs::create_hard_link(env.tmp / "outside.txt", p / "summary.md");
  write_file(p / "kept.md", "old");
  fs::permissions(p / "kept.md", fs::perms(0640));
  const Json files = Json::array({Json{{"path", (p / "summary.md").string()}, {"content", "new summary"}},
                                  Json{{"path", (p / "kept.md").string()}, {"content", "new"}}});
  // The write replaces the name rather than writing into the existing file, so the outside file
  // keeps its text and its link count drops from 2 to 1.
  EXPECT_TRUE(ok_of(backend->call("write_workspace_files", {{"files", files}})).is_null());
  EXPECT_EQ(read_file(env.tmp / "outside.txt"), "outside text");
  EXPECT_EQ(fs::hard_link_count(env.tmp / "outside.txt"), 1u);
  EXPECT_EQ(read_file(p / "summary.md"), "new summary");
  EXPECT_EQ(read_file(p / "kept.md"), "new");
  EXPECT_EQ(fs::status(p / "kept.md").permissions(), fs::perms(0640)) << "a rewrite keeps the file's permissions";
  EXPECT_EQ(names_in(p), (std::set<std::string>{"summary.md", "kept.md"})) << "no temporary file stays";
}

// Every command that applies the guard answers the same text, with the
// canonical path it tested.
TEST_F(Files, OneRefusalForAllSevenGuardedCommands) {
  const auto outside = env.tmp / "outside/place";
  write_file(outside / "file.txt", "x");
  const auto canon = canonical_text(outside);
  struct Case {
    std::string cmd;
    Json args;
    std::string tested;
  };
  // tested is the path each refusal must name: the canonical folder for most commands, the file
  // itself for delete_paths, and the file's folder for write_workspace_files; copy_file names its
  // output folder.
  const std::vector<Case> cases{
      {"discover_workspace_projects", {{"dir", outside.string()}}, canon},
      {"list_dir_files", {{"dir", outside.string()}}, canon},
      {"delete_paths", {{"paths", Json::array({(outside / "file.txt").string()})}}, canon + "/file.txt"},
      {"delete_directory", {{"path", outside.string()}}, canon},
      {"copy_file", copy_args(source, outside), canon},
      {"write_workspace_files",
       {{"files", Json::array({Json{{"path", (outside / "a.txt").string()}, {"content", ""}}})}},
       canon},
      {"write_workspace_manifest", {{"dir", outside.string()}, {"manifestJson", "{}"}}, canon},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(backend->call(c.cmd, c.args)), outside_root_message(c.tested)) << c.cmd;
  // No refused command touched the file in the outside folder.
  EXPECT_EQ(read_file(outside / "file.txt"), "x");
}

}  // namespace
}  // namespace arvelle::test
