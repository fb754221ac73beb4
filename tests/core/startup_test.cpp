// Start-up: the search path, the resource folder, Quit and the menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/startup.hpp"
#include "shell/session_bus.hpp"
#include "support/headless.hpp"
#include "support/quiet_shell.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

std::optional<std::string> path_env() {
  const char* v = std::getenv("PATH");
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// PATH is set or unset before each case, and the result is read back with "<unset>" standing for
// an unset variable. An unset or empty PATH becomes the folder followed by a lone colon. A folder
// already present is added again, not deduplicated. A folder holding a colon leaves PATH
// untouched, since it cannot be one PATH entry.
TEST(PrependToPath, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: unset
    std::string dir;
    std::string after;
  };
  const std::vector<Case> cases{
      {"unset", std::nullopt, "/opt/app", "/opt/app:"},
      {"empty", "", "/opt/app", "/opt/app:"},
      {"normal", "/usr/bin:/bin", "/opt/app", "/opt/app:/usr/bin:/bin"},
      {"already present", "/opt/app:/bin", "/opt/app", "/opt/app:/opt/app:/bin"},
      {"folder with a colon", "/usr/bin", "/opt/a:b", "/usr/bin"},
  };
  // The saved value is restored after the loop, so the cases do not leak into later tests.
  const auto saved = path_env();
  for (const auto& c : cases) {
    if (c.before)
      setenv("PATH", c.before->c_str(), 1);
    else
      unsetenv("PATH");
    prepend_to_path(c.dir);
    EXPECT_EQ(path_env().value_or("<unset>"), c.after) << c.name;
  }
  if (saved) setenv("PATH", saved->c_str(), 1);
}

// A resolver whose only configurable answer is the resource folder; every other folder lookup
// fails or is absent, so the hook can depend on nothing but `resources`.
class FixedPaths : public PathResolver {
 public:
  explicit FixedPaths(Result<std::filesystem::path> resources) : resources_(std::move(resources)) {}
  Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  Result<std::filesystem::path> resource_dir() const override { return resources_; }
  Result<std::filesystem::path> home_dir() const override { return fail("none"); }
  std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }

 private:
  Result<std::filesystem::path> resources_;
};

// Trace: PATH starts unset, the prepend gives "/app/bin:", and then the hook puts
// "<resources>/sidecars/yt-dlp" in front, giving "/app/res/sidecars/yt-dlp:/app/bin:".
TEST(SetupHook, YtDlpFolderGoesFirstThenTheExecutableFolder) {
  const auto saved = path_env();
  unsetenv("PATH");
  prepend_to_path("/app/bin");
  // The hook starts background work that holds on to the application, so
  // these live to the end of the process: never destroyed, as statics would
  // be at exit while that work may still read them.
  static auto& shell = *new QuietShell;
  static auto& paths = *new FixedPaths(std::filesystem::path("/app/res"));  // need not exist
  static auto& app = *new App(shell, paths);
  ASSERT_TRUE(run_setup_hook(app));
  EXPECT_EQ(path_env().value(), "/app/res/sidecars/yt-dlp:/app/bin:");

  // Without a resource folder the hook fails and PATH stays as it was.
  static auto& none = *new FixedPaths(fail("no resources"));
  static auto& broken = *new App(shell, none);
  // The second App shares the first one's shell, but its resolver fails, so the hook returns the
  // resolver's error text unchanged.
  auto result = run_setup_hook(broken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no resources");
  // PATH still holds the value from the successful run, which shows a failed hook does not modify
  // it.
  EXPECT_EQ(path_env().value(), "/app/res/sidecars/yt-dlp:/app/bin:");
  if (saved) setenv("PATH", saved->c_str(), 1);
}

// A resource folder that does not exist makes the process exit nonzero, names the problem on
// stderr and writes nothing to stdout.
TEST(Startup, AMissingResourceFolderStopsStartUp) {
  TempDir home;
  auto env = isolated_env(home.path());
  env["ARVELLE_RESOURCE_DIR"] = (home / "missing").string();
  Headless app(HeadlessOptions{.env = env});
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(app.stderr_text().find("resource folder"), std::string::npos) << app.stderr_text();
  EXPECT_EQ(app.raw_stdout(), "");
}

// The fake tool prints the PATH it inherited, so the answer is the child's final search path: the
// sidecar folder, then the test host's own folder, then the inherited "/usr/bin:/bin".
TEST(Startup, ChildrenSeeTheFinalSearchPath) {
  // A fake yt-dlp in the resource folder wins over any other.
  TempDir dir;
  const auto fake = dir / "sidecars" / "yt-dlp" / "yt-dlp";
  write_file(fake, "#!/bin/sh\necho \"$PATH\"\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto env = isolated_env(dir.path());
  env["ARVELLE_RESOURCE_DIR"] = dir.path().string();
  env["PATH"] = "/usr/bin:/bin";
  Headless app(HeadlessOptions{.binary = ARVELLE_TESTHOST_BIN, .env = env});
  const std::string exe_dir = std::filesystem::path(ARVELLE_TESTHOST_BIN).parent_path().string();
  EXPECT_EQ(ok_of(app.call("test_run_tool", {{"name", "yt-dlp"}})),
            (dir / "sidecars" / "yt-dlp").string() + ":" + exe_dir + ":/usr/bin:/bin\n");
}

// Both the copied binary's folder and the resource folder contain a colon, so neither is
// prepended, and the tool found through the inherited PATH reports that PATH unchanged.
TEST(Startup, FoldersWithAColonLeaveTheSearchPathAsItWas) {
  // Installed under "a:b", with its resources under "r:s": neither folder can
  // be a PATH entry, and start-up goes on all the same.
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "a:b");
  fs::create_directories(dir / "r:s" / "sidecars" / "yt-dlp");
  const auto binary = dir / "a:b" / "arvelle_testhost";
  fs::copy_file(ARVELLE_TESTHOST_BIN, binary);
  const auto tool = dir / "bin" / "arvelle-print-path";
  write_file(tool, "#!/bin/sh\necho \"$PATH\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  const std::string inherited = (dir / "bin").string() + ":/usr/bin:/bin";
  auto env = isolated_env(dir.path());
  env["ARVELLE_RESOURCE_DIR"] = (dir / "r:s").string();
  env["PATH"] = inherited;
  Headless app(HeadlessOptions{.binary = binary.string(), .env = env});
  EXPECT_EQ(ok_of(app.call("test_run_tool", {{"name", "arvelle-print-path"}})), inherited + "\n");
}

TEST(Quit, KillsRegisteredChildrenAndTheirGroupsThenExitsZero) {
  TempDir home;
  Headless app(HeadlessOptions{.binary = ARVELLE_TESTHOST_BIN, .env = isolated_env(home.path())});
  std::vector<pid_t> pids;
  // Each registered spawn reports a child and a grandchild, so two rounds plus one sidecar give
  // five pids to watch.
  for (int i = 0; i < 2; ++i) {
    auto child = ok_of(app.call("test_spawn_registered"));
    pids.push_back(child["pid"].get<pid_t>());
    pids.push_back(child["grandchild_pid"].get<pid_t>());
  }
  pids.push_back(ok_of(app.call("test_spawn_sidecar"))["pid"].get<pid_t>());
  for (pid_t pid : pids) ASSERT_FALSE(process_gone(pid)) << pid;

  // Items that are not Quit change nothing, also without a window.
  for (const char* item : {"reload", "toggle_devtools", "undo", "Quit", ""})
    app.send_line(Json{{"menu", item}}.dump());
  EXPECT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());

  app.send_line(R"({"menu":"quit"})");
  auto status = app.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The children may take a moment to disappear after the exit, so this polls for up to 200 × 10
  // ms = 2 s before the final checks.
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool all_gone = true;
    for (pid_t pid : pids) all_gone = all_gone && process_gone(pid);
    if (all_gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(Quit, WithEmptyRegistriesExitsZero) {
  TempDir home;
  Headless app(HeadlessOptions{.env = isolated_env(home.path())});
  app.send_line(R"({"menu":"quit"})");
  auto status = app.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Ending stdin is a normal exit with status zero, but unlike the quit item it does not kill
// registered children.
TEST(Quit, ClosingTheInputLeavesRegisteredChildrenAlone) {
  TempDir home;
  Headless app(HeadlessOptions{.binary = ARVELLE_TESTHOST_BIN, .env = isolated_env(home.path())});
  auto child = ok_of(app.call("test_spawn_registered"));
  const pid_t pid = child["pid"].get<pid_t>();
  app.close_input();
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(process_gone(pid));
  // A negative pid signals the whole process group, which cleans up the child and anything it
  // started.
  kill(-pid, SIGKILL);
}

// An address that is already set is kept as it is. An unset or empty address with an absolute
// XDG_RUNTIME_DIR becomes "unix:path=<dir>/bus", with space, comma, semicolon and equals escaped
// as %20, %2C, %3B and %3D. An unset or relative runtime folder falls back to
// "/run/user/<uid>/bus".
TEST(SessionBus, AnUnsetAddressNamesTheRuntimeSocketEscaped) {
  struct Case {
    std::optional<std::string> address, runtime;
    std::string after;
  };
  const std::string user_bus = "unix:path=/run/user/" + std::to_string(::getuid()) + "/bus";
  const std::vector<Case> cases{
      {"unix:path=/somewhere", "/run/x", "unix:path=/somewhere"},
      {std::nullopt, "/run/user/1000", "unix:path=/run/user/1000/bus"},
      {"", "/tmp/a b,c;d=e", "unix:path=/tmp/a%20b%2Cc%3Bd%3De/bus"},
      {std::nullopt, std::nullopt, user_bus},
      {std::nullopt, "relative/dir", user_bus},
  };
  // The originals are copied into optionals before the loop overwrites the variables, because the
  // pointers returned by getenv may not stay valid after setenv.
  const char* saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> address = saved_address ? std::optional<std::string>(saved_address) : std::nullopt;
  const std::optional<std::string> runtime = saved_runtime ? std::optional<std::string>(saved_runtime) : std::nullopt;
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("DBUS_SESSION_BUS_ADDRESS", c.address);
    set("XDG_RUNTIME_DIR", c.runtime);
    name_session_bus();
    // Every case expects an address afterwards, so getenv is not null here; the runtime folder
    // labels a failing case.
    EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), c.after) << c.runtime.value_or("(unset)");
  }
  set("DBUS_SESSION_BUS_ADDRESS", address);
  set("XDG_RUNTIME_DIR", runtime);
}

}  // namespace
}  // namespace arvelle::test
