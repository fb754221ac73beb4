// The two manifests and their atomic replacement with a backup copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "storage/atomic_write.hpp"
#include "storage/manifests.hpp"
#include "storage_env.hpp"

namespace arvelle::test {
namespace {

class Manifests : public ::testing::Test {
 protected:
  StorageEnv env;
  std::unique_ptr<Headless> backend = env.start();
};

TEST_F(Manifests, WrittenBytesReadBackAndPreviousTextKeptAsBackup) {
  struct Case {
    const char* write_cmd;
    const char* read_cmd;
    const char* file;
  };
  for (const auto& c : {Case{"write_project_manifest", "read_project_manifest", "project.arv"},
                        Case{"write_workspace_manifest", "read_workspace_manifest", "arvelle.workspace.json"}}) {
    const auto dir = env.root / c.write_cmd / "nested";  // created on the way
    const Json args{{"dir", dir.string()}};
    EXPECT_TRUE(ok_of(backend->call(c.read_cmd, args)).is_null()) << c.write_cmd;

    Json first = args;
    first["manifestJson"] = "{\n  \"version\": 2,\n  \"name\": \"caf\xc3\xa9\"\n}";
    EXPECT_TRUE(ok_of(backend->call(c.write_cmd, first)).is_null());
    EXPECT_EQ(read_file(dir / c.file), first["manifestJson"].get<std::string>());
    EXPECT_EQ(names_in(dir), std::set<std::string>{c.file}) << "no backup on the first write";

    Json second = args;
    second["manifestJson"] = "not json at all";
    EXPECT_TRUE(ok_of(backend->call(c.write_cmd, second)).is_null());
    EXPECT_EQ(ok_of(backend->call(c.read_cmd, args)), "not json at all");
    EXPECT_EQ(read_file(dir / (std::string(c.file) + ".bak")), first["manifestJson"].get<std::string>());

    Json empty = args;
    empty["manifestJson"] = "";
    EXPECT_TRUE(ok_of(backend->call(c.write_cmd, empty)).is_null());
    EXPECT_EQ(ok_of(backend->call(c.read_cmd, args)), "");
    EXPECT_EQ(read_file(dir / (std::string(c.file) + ".bak")), "not json at all");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{c.file, std::string(c.file) + ".bak"}));
  }
}

TEST_F(Manifests, ReadersAnswerNullForAnythingButUtf8Text) {
  fs::create_directories(env.root / "bad");
  write_file(env.root / "bad/project.arv", "caf\xe9");
  write_file(env.root / "plain-file", "x");
  fs::create_directories(env.root / "folder-manifest/project.arv");
  for (const auto& dir : {env.root / "missing", env.root / "bad", env.root / "plain-file",
                          env.root / "folder-manifest"}) {
    EXPECT_TRUE(ok_of(backend->call("read_project_manifest", {{"dir", dir.string()}})).is_null()) << dir;
    EXPECT_TRUE(ok_of(backend->call("read_workspace_manifest", {{"dir", dir.string()}})).is_null()) << dir;
  }
}

TEST_F(Manifests, OnlyTheWorkspaceManifestIsGuarded) {
  const auto outside = env.tmp / "imported/project";
  const Json args{{"dir", outside.string()}, {"manifestJson", "{}"}};
  EXPECT_TRUE(ok_of(backend->call("write_project_manifest", args)).is_null());
  EXPECT_EQ(read_file(outside / "project.arv"), "{}");

  const auto elsewhere = env.tmp / "elsewhere/ws";
  const auto refused =
      error_of(backend->call("write_workspace_manifest", {{"dir", elsewhere.string()}, {"manifestJson", "{}"}}));
  EXPECT_EQ(refused, outside_root_message(canonical_text(elsewhere)));
  EXPECT_TRUE(fs::is_directory(elsewhere)) << "the folder made before the test stays";
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A link inside the root to a folder outside: the workspace writer tests
  // where it leads, the project writer writes through it.
  fs::create_directories(env.root);
  fs::create_directory_symlink(elsewhere, env.root / "link");
  EXPECT_EQ(error_of(backend->call("write_workspace_manifest",
                                   {{"dir", (env.root / "link").string()}, {"manifestJson", "{}"}})),
            outside_root_message(canonical_text(elsewhere)));
  EXPECT_TRUE(ok_of(backend->call("write_project_manifest",
                                  {{"dir", (env.root / "link").string()}, {"manifestJson", "p"}}))
                  .is_null());
  EXPECT_EQ(read_file(elsewhere / "project.arv"), "p");
}

TEST_F(Manifests, WorkspaceManifestGoesToTheCanonicalFolder) {
  fs::create_directories(env.root / "real");
  fs::create_directory_symlink(env.root / "real", env.root / "alias");
  EXPECT_TRUE(ok_of(backend->call("write_workspace_manifest",
                                  {{"dir", (env.root / "alias/").string()}, {"manifestJson", "w"}}))
                  .is_null());
  EXPECT_EQ(read_file(env.root / "real/arvelle.workspace.json"), "w");
  EXPECT_TRUE(fs::is_symlink(env.root / "alias"));
}

// What each failing step leaves behind.
TEST_F(Manifests, FailedWritesLeaveTheManifestAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;
    std::string expected_error;  // "{}": the project folder
    bool manifest_existed;
  };
  const std::vector<Case> cases{
      {"folder cannot be created", [](const fs::path&) {}, "Not a directory (os error 20)", false},
      {"manifest is a folder",
       [](const fs::path& dir) { fs::create_directories(dir / "project.arv/inner"); },
       "Is a directory (os error 21)", false},
      {"backup name is a folder",
       [](const fs::path& dir) {
         write_file(dir / "project.arv", "old");
         fs::create_directories(dir / "project.arv.bak/inner");
       },
       "'{}/project.arv.bak' is in the way: Is a directory (os error 21)", true},
      {"temporary name is a folder",
       [](const fs::path& dir) {
         write_file(dir / "project.arv", "old");
         fs::create_directories(dir / ".project.arv.tmp/inner");
       },
       "'{}/.project.arv.tmp' is in the way: Is a directory (os error 21)", true},
  };
  for (const auto& c : cases) {
    const auto base = env.tmp / ("case-" + std::to_string(&c - cases.data()));
    fs::path dir = base / "project";
    if (c.name == "folder cannot be created") {
      write_file(base, "a file in the way");
      dir = base / "project";
    } else {
      fs::create_directories(dir);
    }
    c.prepare(dir);
    const auto before = c.manifest_existed ? read_file(dir / "project.arv") : "";
    const auto reply = backend->call("write_project_manifest", {{"dir", dir.string()}, {"manifestJson", "new"}});
    std::string expected = c.expected_error;
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.string());
    EXPECT_EQ(error_of(reply), expected) << c.name;
    if (c.manifest_existed) {
      EXPECT_EQ(read_file(dir / "project.arv"), before) << c.name;
    }
  }
  // The backup name taken by a folder: nothing was written at all.
  EXPECT_FALSE(fs::exists(env.tmp / "case-2/project/.project.arv.tmp"));
  // The temporary name taken: the backup is a fresh copy of the old text.
  EXPECT_EQ(read_file(env.tmp / "case-3/project/project.arv.bak"), "old");
}

TEST(AtomicWrite, NoLinkAtAHelperNameIsFollowed) {
  TempDir tmp;
  fs::create_directories(tmp / "proj");
  write_file(tmp / "canary-tmp", "canary");
  write_file(tmp / "canary-bak", "canary");
  write_file(tmp / "proj/project.arv", "old");
  fs::create_symlink(tmp / "canary-tmp", tmp / "proj/.project.arv.tmp");
  fs::create_symlink(tmp / "canary-bak", tmp / "proj/project.arv.bak");

  ASSERT_TRUE(atomic_write_with_backup((tmp / "proj/project.arv").string(), "new"));
  EXPECT_EQ(read_file(tmp / "canary-tmp"), "canary");
  EXPECT_EQ(read_file(tmp / "canary-bak"), "canary");
  EXPECT_EQ(read_file(tmp / "proj/project.arv"), "new");
  EXPECT_FALSE(fs::is_symlink(tmp / "proj/project.arv.bak"));
  EXPECT_EQ(read_file(tmp / "proj/project.arv.bak"), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "proj/.project.arv.tmp")));
}

TEST(AtomicWrite, PathsWithoutParentOrName) {
  struct Case {
    std::string path, error;
  };
  TempDir tmp;
  for (const auto& c : std::vector<Case>{{"", "path has no parent"},
                                         {"/", "path has no parent"},
                                         {(tmp / "x/..").string(), "path has no file name"},
                                         {(tmp / "caf\xe9").string(), "path has no file name"}}) {
    auto ok = atomic_write_with_backup(c.path, "x");
    ASSERT_FALSE(ok) << c.path;
    EXPECT_EQ(ok.error(), c.error) << c.path;
  }
}

// A writer killed at any moment leaves the old text or the new one under
// the manifest's name, never nothing and never a part. The kills are spread
// over a few writes' time as this machine takes it (a sanitized build
// writes several times slower than a plain one).
TEST(AtomicWrite, KilledWriterNeverLeavesAPartialManifest) {
  ScratchDir tmp;
  const auto path = (tmp / "proj/project.arv").string();
  const std::string a(48 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(atomic_write_with_backup(path, a));
  // Timed in a forked child after a first write, as the killed writers
  // below run; their first writes after the warm-up still take longer, so
  // the kills are spread over about ten such writes.
  const auto one_write =
      time_of_a_write_in_a_child([&](int i) { (void)atomic_write_with_backup(path, i % 2 ? b : a); });
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<long> delay_us(0, std::max<long>(300, 10 * one_write.count()));
  int changed = 0;
  std::string text = read_file(path);
  for (int round = 0; round < 2000; ++round) {
    // The warm-up writes the text that is there already (twice); each
    // write after it switches to the other one.
    const auto& now = text == a ? a : b;
    const auto& other = text == a ? b : a;
    kill_writer_after(
        [&] {
          for (int i = 0;; ++i) (void)atomic_write_with_backup(path, i % 2 ? now : other);
        },
        std::chrono::microseconds(delay_us(rng)), [&] {
          for (int i = 0; i < 2; ++i) (void)atomic_write_with_backup(path, now);
        });
    const auto before = text;
    text = read_file(path);
    ASSERT_TRUE(text == a || text == b) << "round " << round << ": " << text.size() << " bytes";
    changed += text != before;
  }
  EXPECT_GT(changed, 0) << "the writer never got as far as a rename (one write takes " << one_write.count()
                        << " us)";
  // A temporary file left by a killed writer does not stand in the way.
  ASSERT_TRUE(atomic_write_with_backup(path, "final"));
  EXPECT_EQ(read_file(path), "final");
  EXPECT_FALSE(fs::exists(tmp / "proj/.project.arv.tmp"));
}

TEST(AtomicWrite, ConcurrentWritersAndReadersOfOneManifest) {
  TempDir tmp;
  const auto path = (tmp / "proj/project.arv").string();
  std::vector<std::string> texts;
  for (int w = 0; w < 4; ++w) texts.push_back(std::string(20000 + w * 1000, static_cast<char>('k' + w)));
  ASSERT_TRUE(atomic_write_with_backup(path, texts[0]));
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, failed_writes{0};
  std::vector<std::thread> readers, writers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto text = read_file(path);
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) ++bad_reads;
      }
    });
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i)
        if (!atomic_write_with_backup(path, texts[w])) ++failed_writes;
    });
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  const auto backup = read_file(path + ".bak");
  EXPECT_NE(std::find(texts.begin(), texts.end(), backup), texts.end()) << "backup mixed from two writers";
}

// Writers of one folder in several processes (instances of the
// application): every write succeeds, and the backup always holds the text
// that a write replaced, as the whole replacement takes turns.
TEST(AtomicWrite, WritersInSeveralProcessesTakeTurnsOverTheBackupToo) {
  TempDir tmp;
  const auto dir = tmp / "proj";
  const auto project = (dir / "project.arv").string();
  const auto workspace = (dir / "arvelle.workspace.json").string();
  ASSERT_TRUE(atomic_write_with_backup(project, "start"));
  ASSERT_TRUE(atomic_write_with_backup(workspace, "start"));
  constexpr int kWriters = 4, kWrites = 150;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kWrites; ++i)
        for (const auto& path : {project, workspace})
          if (auto ok = atomic_write_with_backup(path, "w" + std::to_string(w) + "-" + std::to_string(i)); !ok) {
            std::fprintf(stderr, "writer %d, write %d of %s: %s\n", w, i, path.c_str(), ok.error().c_str());
            ++failed;
          }
      std::_Exit(failed == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed (see its lines above)";
  }
  for (const auto& path : {project, workspace}) {
    const auto last = read_file(path);
    const auto backup = read_file(path + ".bak");
    EXPECT_TRUE(last.starts_with("w") && backup.starts_with("w") && last != backup) << last << " / " << backup;
    ASSERT_TRUE(atomic_write_with_backup(path, "after"));
    EXPECT_EQ(read_file(path + ".bak"), last);
  }
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"project.arv", "project.arv.bak", "arvelle.workspace.json",
                                                   "arvelle.workspace.json.bak"}));
}

// Another process that holds a writer's lock (its temporary file, or the
// folder of a manifest) for good holds a write only a few seconds: it is
// answered with the file it could not write, the writes behind it too, and
// the bridge still ends with its input.
TEST_F(Manifests, AWriterHeldUpElsewhereGivesUpNamingTheFile) {
  struct Case {
    const char* name;
    const char* command;
    const char* file;
    bool lock_the_folder;
  };
  fs::create_directories(env.root);
  const auto root = fs::canonical(env.root);
  for (const auto& c : {Case{"temporary file of the project manifest", "write_project_manifest", "project.arv", false},
                        Case{"folder of the project manifest", "write_project_manifest", "project.arv", true},
                        Case{"folder of the workspace manifest", "write_workspace_manifest", "arvelle.workspace.json",
                             true}}) {
    const auto dir = root / (std::string("held-") + std::to_string(c.lock_the_folder) + c.file);
    fs::create_directories(dir);
    write_file(dir / c.file, "before");
    const fs::path locked = c.lock_the_folder ? dir : dir / (std::string(".") + c.file + ".tmp");
    if (!c.lock_the_folder) write_file(locked, "another writer's");
    const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0) << c.name;

    const Json args{{"dir", dir.string()}, {"manifestJson", "after"}};
    const auto first = backend->send(c.command, args);
    const auto second = backend->send(c.command, args);
    const std::string expected = "gave up after 5 s waiting for another writer of '" + (dir / c.file).string() + "'";
    EXPECT_EQ(error_of(backend->wait_reply(first, std::chrono::seconds(30))), expected) << c.name;
    EXPECT_EQ(error_of(backend->wait_reply(second, std::chrono::seconds(30))), expected) << c.name;
    EXPECT_EQ(read_file(dir / c.file), "before") << c.name;

    ::close(fd);
    EXPECT_TRUE(ok_of(backend->call(c.command, args)).is_null()) << c.name;
    EXPECT_EQ(read_file(dir / c.file), "after") << c.name;
  }
  const int root_fd = ::open(env.root.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(root_fd, LOCK_EX), 0);
  const auto held = backend->send("write_workspace_manifest", {{"dir", env.root.string()}, {"manifestJson", "x"}});
  backend->close_input();
  const auto status = backend->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the bridge did not end with its input";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(error_of(backend->wait_reply(held, std::chrono::seconds(1))).empty());
  ::close(root_fd);
}

// A folder of the workspace swapped again and again with a link to a
// folder outside (an exchange, so one of the two names always holds each):
// the writer either refuses, fails, or writes inside; nothing outside ever
// changes.
TEST(WorkspaceManifest, SwappedFolderNeverLeadsOutside) {
  ScratchDir tmp;
  const auto root = tmp / "root";
  const auto outside = tmp / "outside";
  fs::create_directories(root / "ws");
  write_file(outside / "arvelle.workspace.json", "another workspace");
  fs::create_directory_symlink(outside, root / "swap");
  const WorkspaceRoots roots{.configured = root.string(), .fallback = std::nullopt};
  const auto dir = (root / "ws").string();

  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, (root / "ws").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int written = 0, refused = 0, caught_mid_write = 0;
  for (int i = 0; i < 20000 && (i < 1000 || caught_mid_write < 3); ++i) {
    const auto ok = write_workspace_manifest(dir, "manifest " + std::to_string(i), roots);
    if (ok) {
      ++written;
    } else if (ok.error().starts_with("Refusing to delete directory outside workspace root")) {
      ++refused;
    } else {
      // The folder became the link after it passed the test: the handle
      // the write works through could not be opened through it (told as a
      // link, or as not a folder when it was swapped back meanwhile).
      EXPECT_TRUE(ok.error() == "Too many levels of symbolic links (os error 40)" ||
                  ok.error() == "Not a directory (os error 20)")
          << ok.error();
      ++caught_mid_write;
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(names_in(outside), std::set<std::string>{"arvelle.workspace.json"});
  EXPECT_EQ(read_file(outside / "arvelle.workspace.json"), "another workspace");
  // The loop did land swaps in every part of the command.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(caught_mid_write, 0) << "no swap landed between the test and the write";
}

TEST_F(Manifests, OverlappingCommandsOnOneManifest) {
  const auto dir = (env.root / "busy").string();
  const std::vector<std::string> texts{std::string(30000, 'x'), std::string(40000, 'y')};
  ASSERT_TRUE(ok_of(backend->call("write_project_manifest", {{"dir", dir}, {"manifestJson", texts[0]}})).is_null());
  std::vector<Json> writes, reads;
  for (int i = 0; i < 20; ++i) {
    writes.push_back(backend->send("write_project_manifest", {{"dir", dir}, {"manifestJson", texts[i % 2]}}));
    reads.push_back(backend->send("read_project_manifest", {{"dir", dir}}));
  }
  for (const auto& id : writes) EXPECT_TRUE(ok_of(backend->wait_reply(id)).is_null());
  for (const auto& id : reads) {
    const auto text = ok_of(backend->wait_reply(id));
    EXPECT_TRUE(text == texts[0] || text == texts[1]);
  }
}

}  // namespace
}  // namespace arvelle::test
