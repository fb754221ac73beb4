// How the application ends and when it cannot start: Ctrl+Q runs Quit,
// which kills the registered children and exits 0, and so does every other
// way of closing; without a display the executable says so and names the
// headless mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/registries.hpp"
#include "media/media_support.hpp"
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

// Every way of closing (a closed terminal's SIGHUP too) ends the application
// as Quit does, whatever dialog is open: the dialog is answered as cancelled, the registered ffmpeg run of
// an extraction from an endless input is ended, and the process exits 0.
TEST_F(ShutdownTest, EveryWayOfClosingEndsTheRunsAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The copy of this program that runs a death test finds the first run's
  // folder in the environment, and the endless inputs the first run made.
  const bool death_test_copy = std::getenv("ARVELLE_TEST_CLOSING_DIR") != nullptr;
  ::setenv("ARVELLE_TEST_CLOSING_DIR", home_->root().path().c_str(), 0);
  const fs::path dir = std::getenv("ARVELLE_TEST_CLOSING_DIR");
  keep_child_temp_inside_home();
  enum class Way { Page, WindowManager, CtrlQ, Signal };
  struct Case {
    const char* name;
    Way way;
    bool dialog;
    int signal = 0;
  };
  const std::vector<Case> cases{
      {"the page", Way::Page, false},
      {"the page over a dialog", Way::Page, true},
      {"the window manager", Way::WindowManager, false},
      {"the window manager over a dialog", Way::WindowManager, true},
      {"Ctrl+Q over a dialog", Way::CtrlQ, true},
      {"SIGTERM", Way::Signal, false, SIGTERM},
      {"SIGINT over a dialog", Way::Signal, true, SIGINT},
      {"SIGHUP", Way::Signal, false, SIGHUP},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path pid_file = dir / ("ffmpeg-" + std::to_string(i));
    const fs::path input = dir / ("endless-" + std::to_string(i) + ".wav");
    if (!death_test_copy) endless_input(input);
    EXPECT_EXIT(
        {
          // A run left behind must not hold this copy's end of the death
          // test's pipe, which would keep the first run waiting for good.
          ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
          start_shell();
          wait_page_ready();
          page_call(view(), "arvelle.invoke('extract_audio', {filePath: " + nlohmann::json(input.string()).dump() +
                                ", outputDir: " + nlohmann::json((home_->home() / "out").string()).dump() +
                                ", fileId: 'endless'}); return null;");
          // The run is listed before the application is closed, so that
          // what ends it is the closing and nothing else.
          std::vector<pid_t> ffmpegs;
          pump_until([&] {
            ffmpegs = children_named(::getpid(), "ffmpeg");
            const auto* runs = shell().app().state<ProcessRegistry>();
            return ffmpegs.size() == 1 && runs && runs->contains(ffmpegs[0]);
          });
          write_file(pid_file, ffmpegs.empty() ? "0" : std::to_string(ffmpegs[0]));
          if (c.dialog) {
            page_call(view(), "arvelle.dialog.open({title: 'Pick'}); return null;");
            pump_until([] {
              bool shown = false;
              GList* windows = gtk_window_list_toplevels();
              for (GList* it = windows; it; it = it->next)
                shown = shown || (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)));
              g_list_free(windows);
              return shown;
            });
          }
          switch (c.way) {
            case Way::Page: page_call(view(), "arvelle.window.close(); return null;"); break;
            case Way::WindowManager: close_as_window_manager(shell()); break;
            case Way::CtrlQ: type_into(shell(), {"Control_L", "q"}); break;
            case Way::Signal: ::kill(::getpid(), c.signal); break;
          }
          pump_until([] { return false; }, std::chrono::seconds(30));
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
    if (death_test_copy) continue;
    const pid_t ffmpeg = fs::exists(pid_file) ? std::stoi(read_file(pid_file)) : 0;
    EXPECT_GT(ffmpeg, 0) << c.name;
    if (ffmpeg > 0) {
      EXPECT_TRUE(process_gone(ffmpeg)) << c.name;
      if (!process_gone(ffmpeg)) ::kill(ffmpeg, SIGKILL);
    }
  }
}

// Closing the window while the page reads a large file ends the
// application at once as every closing does, and leaves none of the page's
// processes behind. The close comes once the page's process has taken in
// a good part of the file (the file is sparse: nothing of its size is
// written).
TEST_F(ShutdownTest, ClosingTheWindowDuringAFileReadExitsZeroAndLeavesNothingRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("ARVELLE_TEST_PIDS_FILE", (home_->root() / "web-pids").c_str(), 0);
  const fs::path pids_file = std::getenv("ARVELLE_TEST_PIDS_FILE");
  keep_child_temp_inside_home();
  EXPECT_EXIT(
      {
        start_shell();
        wait_page_ready();
        const fs::path file = home_->home() / "large.bin";
        {
          std::ofstream(file.string()).put('x');
        }
        if (::truncate(file.c_str(), off_t{1} << 30) != 0) std::_Exit(4);
        const std::vector<pid_t> pages = children_named(::getpid(), "WebKitWebProces");
        std::string listed;
        for (pid_t pid : pages) listed += std::to_string(pid) + " ";
        write_file(std::getenv("ARVELLE_TEST_PIDS_FILE"), listed);
        auto resident_kb = [&] {
          long total = 0;
          for (pid_t pid : pages) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);)
              if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
          }
          return total;
        };
        const long before = resident_kb();
        page_call(view(), "window.read = arvelle.fs.readFile(" + nlohmann::json(file.string()).dump() +
                              ").then(() => 'read', (e) => 'refused: ' + e); return null;");
        if (!pump_until([&] { return resident_kb() - before > 128 * 1024; }, std::chrono::seconds(120)))
          std::_Exit(5);
        if (page_call(view(), "return await Promise.race([window.read, 'reading']);")["value"] != "reading")
          std::_Exit(6);
        page_call(view(), "arvelle.window.close(); return null;");
        pump_until([] { return false; }, std::chrono::seconds(30));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  std::istringstream pids(read_file(pids_file));
  int listed = 0;
  for (pid_t pid; pids >> pid; ++listed) {
    // The page's process ends as soon as it sees the application gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  EXPECT_GT(listed, 0);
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

// The options of the sanitizers as a person has them who starts a
// sanitized build by hand: without the suite's suppressions.
std::string without_suppressions(const char* options) {
  std::string out;
  std::stringstream in(options ? options : "");
  for (std::string item; std::getline(in, item, ':');)
    if (!item.empty() && !item.starts_with("suppressions=")) out += item + ":";
  return out;
}

// The web view keeps a JavaScript machine in the application's process for
// what the page's messages hand over, and lets it go about ten seconds
// after the page last spoke. What it then tears down is WebKit's, built
// without type information: a window session lives well past that, the
// sanitized build's too, and quits cleanly.
TEST_F(ShutdownTest, ALongWindowSessionLivesPastTheWebViewLettingItsJavaScriptMachineGo) {
  SpawnOptions options;
  options.argv = {ARVELLE_BIN};
  options.capture_stdout = false;
  options.capture_stderr = false;
  options.extra_env = {{"UBSAN_OPTIONS", without_suppressions(std::getenv("UBSAN_OPTIONS"))}};
  auto app = ChildProcess::spawn(options);
  ASSERT_TRUE(app) << app.error();
  const unsigned long window = find_window_by_title("Arvelle", std::chrono::seconds(60));
  ASSERT_NE(window, 0u) << "the window did not appear";
  // Three times the machine's idle time, the page saying nothing meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(app->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  ASSERT_EQ(info.si_pid, 0) << "the session ended by itself (status " << info.si_status << ")";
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
