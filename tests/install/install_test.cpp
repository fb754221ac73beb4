// An installation made with `cmake --install` into a temporary prefix (its
// name holds a space): the program, its resources (the page's file reader
// among them), the icons in the hicolor theme and a valid desktop entry, an
// installed copy that works from its own resource folder and from no
// other, and a stripped installation.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <sstream>

#include "shell/child_process.hpp"
#include "support/desktop_entry.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class InstalledCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    prefix_ = new fs::path(root_->path() / "pre fix");
    auto run = run_and_collect({ARVELLE_CMAKE_COMMAND, "--install", ARVELLE_BUILD_DIR, "--prefix", prefix_->string()});
    install_ok_ = run && run->second.success();
    if (run) install_log_ = run->first.stdout_text + run->first.stderr_text;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete root_;
  }
  void SetUp() override { ASSERT_TRUE(install_ok_) << install_log_; }

  static const fs::path& prefix() { return *prefix_; }
  static fs::path entry() { return prefix() / "share/applications/com.tandrel.arvelle.desktop"; }

  // The installed program in headless mode, with a home of its own and a
  // search path that reaches no media tools: only what it puts there.
  static std::unique_ptr<Headless> installed_headless(const TempDir& home) {
    HeadlessOptions options;
    options.binary = (prefix() / "bin" / "arvelle").string();
    options.env = isolated_env(home.path());
    options.env["PATH"] = (home.path() / "no-tools").string();
    return std::make_unique<Headless>(options);
  }

 private:
  static inline TempDir* root_ = nullptr;
  static inline fs::path* prefix_ = nullptr;
  static inline bool install_ok_ = false;
  static inline std::string install_log_;
};

TEST_F(InstalledCopy, PutsTheProgramResourcesIconsAndEntryInPlace) {
  auto executable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && (fs::status(p, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
  };
  EXPECT_TRUE(executable(prefix() / "bin/arvelle"));
  EXPECT_TRUE(executable(prefix() / "share/arvelle/sidecars/transcribe/transcribe"));
  EXPECT_TRUE(fs::is_directory(prefix() / "share/arvelle/sidecars/yt-dlp"));
  EXPECT_TRUE(fs::is_regular_file(prefix() / "share/arvelle/web-extensions/libarvelle-page-reader.so"));
  EXPECT_TRUE(fs::is_regular_file(entry()));

  for (uint32_t pixels : {32u, 128u, 256u}) {
    const std::string size = std::to_string(pixels) + "x" + std::to_string(pixels);
    const fs::path png = prefix() / "share/icons/hicolor" / size / "apps/com.tandrel.arvelle.png";
    EXPECT_EQ(png_size(png), std::make_pair(pixels, pixels)) << png;
  }
  EXPECT_EQ(read_file(prefix() / "share/icons/hicolor/scalable/apps/com.tandrel.arvelle.svg"),
            read_file(fs::path(ARVELLE_SOURCE_DIR) / "icons/com.tandrel.arvelle.svg"));
}

TEST_F(InstalledCopy, DesktopEntryIsValidAndStartsTheInstalledProgram) {
  auto validated = run_and_collect({"desktop-file-validate", entry().string()});
  ASSERT_TRUE(validated) << validated.error() << " (desktop-file-validate comes with desktop-file-utils)";
  EXPECT_TRUE(validated->second.success()) << validated->second.describe();
  EXPECT_EQ(validated->first.stdout_text + validated->first.stderr_text, "");

  auto keys = desktop_entry_keys(entry());
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Arvelle");
  EXPECT_EQ(keys["Comment"], "Arvelle desktop application");
  EXPECT_EQ(keys["Icon"], "com.tandrel.arvelle");
  EXPECT_EQ(keys["StartupWMClass"], "com.tandrel.arvelle");
  EXPECT_FALSE(keys["Categories"].empty());
  // The prefix holds a space, so the program is quoted as one argument.
  const std::string program = (prefix() / "bin/arvelle").string();
  EXPECT_EQ(keys["Exec"], "\"" + program + "\"");
  EXPECT_EQ(keys["TryExec"], program);
}

TEST_F(InstalledCopy, FindsItsOwnResourcesAndSidecar) {
  TempDir home;
  // A yt-dlp of the installed resource folder records that it ran; the
  // search path given reaches no other.
  const fs::path marker = home / "yt-dlp-ran";
  const fs::path ytdlp = prefix() / "share/arvelle/sidecars/yt-dlp/yt-dlp";
  write_file(ytdlp, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\nexit 1\n");
  fs::permissions(ytdlp, fs::perms::owner_all);
  {
    auto backend = installed_headless(home);
    auto whisper = ok_of(backend->call("check_whisper"));
    EXPECT_EQ(whisper["available"], true) << whisper.dump();
    backend->call("fetch_youtube_metadata", {{"url", "https://www.youtube.com/watch?v=aaaaaaaaaaa"}});
  }
  fs::remove(ytdlp);
  EXPECT_EQ(read_file(marker), ytdlp.string() + "\n");

  // Without the installed sidecar the installed copy says where it looked,
  // which is its own resource folder and not the build tree's.
  const fs::path sidecar = prefix() / "share/arvelle/sidecars/transcribe/transcribe";
  const fs::path aside = prefix().parent_path() / "transcribe.aside";
  fs::rename(sidecar, aside);
  auto backend = installed_headless(home);
  auto whisper = ok_of(backend->call("check_whisper"));
  fs::rename(aside, sidecar);
  EXPECT_EQ(whisper["available"], false);
  EXPECT_EQ(whisper["error"], "Transcription sidecar not found: " + sidecar.string());
}

// An installed copy has its own resource folder or none: without it,
// start-up ends with the error, whatever the build tree holds.
TEST_F(InstalledCopy, WithoutItsResourceFolderStartUpEndsWithTheError) {
  TempDir home;
  const fs::path resources = prefix() / "share/arvelle";
  const fs::path aside = prefix().parent_path() / "resources.aside";
  fs::rename(resources, aside);
  auto backend = installed_headless(home);
  const auto status = backend->wait_exit();
  const std::string errors = backend->stderr_text();
  const std::string output = backend->raw_stdout();
  fs::rename(aside, resources);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
  EXPECT_NE(errors.find("arvelle: start-up failed: The resource folder cannot be found: " + resources.string() +
                        " does not exist\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(output, "");
}

// The installed window reads files through the page's reader of its own
// resource folder: with it the window comes up, and without it start-up
// ends with the error, whatever the build tree holds.
TEST_F(InstalledCopy, TheWindowStartsWithItsOwnPageReaderAndEndsStartUpWithoutIt) {
  if (!private_display()) GTEST_SKIP() << "Xvfb is not installed";
  TempDir home;
  auto start_window = [&] {
    SpawnOptions options;
    options.argv = {(prefix() / "bin" / "arvelle").string()};
    for (const auto& [name, value] : isolated_env(home.path())) options.extra_env.emplace_back(name, value);
    // GTK and WebKit keep their caches until exit by design (as for the
    // window tests, see tests/CMakeLists.txt).
    options.extra_env.emplace_back("LSAN_OPTIONS", "detect_leaks=0");
    options.capture_stdout = false;
    options.own_process_group = true;
    return ChildProcess::spawn(options);
  };
  {
    auto app = start_window();
    ASSERT_TRUE(app) << app.error();
    EXPECT_NE(find_window_by_title("Arvelle", std::chrono::seconds(60)), 0u);
    (void)app->kill();
    (void)app->wait();
  }
  const fs::path reader = prefix() / "share/arvelle/web-extensions/libarvelle-page-reader.so";
  const fs::path aside = prefix().parent_path() / "reader.aside";
  fs::rename(reader, aside);
  auto app = start_window();
  ASSERT_TRUE(app) << app.error();
  auto done = collect_and_wait(*app);
  fs::rename(aside, reader);
  ASSERT_TRUE(done) << done.error();
  const auto& [output, status] = *done;
  EXPECT_TRUE(status.exited && status.code != 0) << status.describe();
  EXPECT_EQ(output.stderr_text, "arvelle: start-up failed: The page's file reader cannot be found: " + reader.string() +
                                    " does not exist\n");
}

// `cmake --install --strip` installs each file once, strips the programs,
// and the stripped backend still answers.
TEST(StrippedInstall, InstallsEachFileOnceAndStripsThePrograms) {
  TempDir root;
  const fs::path prefix = root / "stripped";
  auto run = run_and_collect({ARVELLE_CMAKE_COMMAND, "--install", ARVELLE_BUILD_DIR, "--prefix", prefix.string(), "--strip"});
  ASSERT_TRUE(run) << run.error();
  const std::string log = run->first.stdout_text + run->first.stderr_text;
  ASSERT_TRUE(run->second.success()) << log;
  std::map<std::string, int> installed;
  std::istringstream lines(run->first.stdout_text);
  for (std::string line; std::getline(lines, line);)
    for (const std::string kind : {"-- Installing: ", "-- Up-to-date: "})
      if (line.starts_with(kind)) ++installed[line.substr(kind.size())];
  EXPECT_FALSE(installed.empty()) << log;
  for (const auto& [file, times] : installed) EXPECT_EQ(times, 1) << file;

  std::vector<fs::path> programs{prefix / "bin/arvelle"};
  if (fs::exists(prefix / "share/arvelle/sidecars/transcribe/transcribe"))
    programs.push_back(prefix / "share/arvelle/sidecars/transcribe/transcribe");
  programs.push_back(prefix / "share/arvelle/web-extensions/libarvelle-page-reader.so");
  for (const auto& program : programs) {
    auto sections = run_and_collect({"readelf", "--section-headers", "--wide", program.string()});
    ASSERT_TRUE(sections && sections->second.success()) << program << " (readelf comes with binutils)";
    EXPECT_EQ(sections->first.stdout_text.find(".debug_info"), std::string::npos) << program;
    EXPECT_EQ(sections->first.stdout_text.find(".symtab"), std::string::npos) << program;
  }

  TempDir home;
  HeadlessOptions options;
  options.binary = (prefix / "bin/arvelle").string();
  options.env = isolated_env(home.path());
  Headless backend(options);
  EXPECT_EQ(ok_of(backend.call("get_app_settings"))["provider"], "ollama");
}

}  // namespace
}  // namespace arvelle::test
