// How the application ends and when it cannot start: Ctrl+Q runs Quit,
// which kills the registered children and exits 0; without a display the
// executable says so and names the headless mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "core/registries.hpp"
#include "support/processes.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

class ShutdownTest : public WindowTest {};

TEST_F(ShutdownTest, CtrlQKillsTheRegisteredChildrenAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs in a fresh copy of this program, which gets the
  // file name through the environment.
  // The death test runs this body again in the child; the first run's
  // file name stands.
  ::setenv("ARVELLE_TEST_PIDS_FILE", (home_->root() / "pids.json").c_str(), 0);
  const fs::path pids_file = std::getenv("ARVELLE_TEST_PIDS_FILE");
  keep_child_temp_inside_home();
  EXPECT_EXIT(
      {
        start_shell({{"test_spawn_registered", Mode::Blocking, {}, join::reject(), spawn_registered_with_grandchild}});
        wait_page_ready();
        auto spawned = page_call(view(), "return await arvelle.invoke('test_spawn_registered');");
        write_file(std::getenv("ARVELLE_TEST_PIDS_FILE"), spawned["value"].dump());
        type_into(shell(), {"Control_L", "q"});
        pump_until([] { return false; }, std::chrono::seconds(60));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  auto pids = nlohmann::json::parse(read_file(pids_file));
  ASSERT_TRUE(pids.contains("pid")) << pids.dump();
  EXPECT_TRUE(process_gone(pids["pid"].get<pid_t>()));
  EXPECT_TRUE(process_gone(pids["grandchild_pid"].get<pid_t>()));
}

TEST_F(ShutdownTest, TheExecutableOpensItsWindowAndQuitsOnCtrlQ) {
  SpawnOptions options;
  options.argv = {ARVELLE_BIN};
  options.capture_stdout = false;
  options.capture_stderr = false;
  auto app = ChildProcess::spawn(options);
  ASSERT_TRUE(app) << app.error();
  const unsigned long window = find_window_by_title("Arvelle", std::chrono::seconds(30));
  ASSERT_NE(window, 0u) << "the window did not appear";
  press_keys(window, {"Control_L", "q"});
  auto status = app->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST(StartWithoutDisplay, SaysSoOnOneLineAndNamesTheHeadlessMode) {
  IsolatedHome home;
  std::optional<std::string> display;
  if (const char* d = std::getenv("DISPLAY")) display = d;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  SpawnOptions options;
  options.argv = {ARVELLE_BIN};
  auto app = ChildProcess::spawn(options);
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  ASSERT_TRUE(app) << app.error();
  auto done = collect_and_wait(*app);
  ASSERT_TRUE(done) << done.error();
  const auto& [output, status] = *done;
  EXPECT_TRUE(status.exited);
  EXPECT_NE(status.code, 0);
  EXPECT_EQ(output.stdout_text, "");
  EXPECT_EQ(output.stderr_text, std::string(kNoDisplayMessage) + "\n");
  EXPECT_NE(output.stderr_text.find("--headless"), std::string::npos);
}

}  // namespace
}  // namespace arvelle::test
