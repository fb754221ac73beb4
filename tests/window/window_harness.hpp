// What the window tests share: a private Xvfb display, an isolated home,
// a shell started in this process, and ways to step its main loop, run
// script in its page and press keys.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/startup.hpp"
#include "shell/child_process.hpp"
#include "shell/gtk_window_shell.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {

// The program of this name on PATH.
std::optional<std::string> find_program(const std::string& name);
// Starts a program that the kernel ends when this process ends.
pid_t start_tied(const std::vector<std::string>& argv);

// Starts Xvfb on a free display (once per process) and points DISPLAY at
// it; nothing when Xvfb is missing.
std::optional<std::string> private_display();

// Starts a window manager (openbox) on the private display, once per
// process, for what only a window manager does: minimise, maximise, full
// screen. False when none is installed.
bool start_window_manager();

// Steps the main loop until `done` holds; false when `limit` passed first
// (a guard against hangs, not a speed goal).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs the body of an async function in the page's top frame and gives its
// return value as JSON; {"error": "..."} when it threw.
nlohmann::json page_call(WebKitWebView* view, const std::string& body);

// Runs one of the page's platform operations as the page's bridge would
// (without the page), stepping the main loop until it has answered.
Result<OJson> run_page_operation(App& app, const std::string& name, const nlohmann::json& args);

// The core's start-up configuration with extra command rows.
struct ShellConfig {
  explicit ShellConfig(CommandTable extra_rows = {});
  Dispatcher dispatcher;
  StartupConfig config;
};

// A temp home with its data and config folders, set in the environment.
class IsolatedHome {
 public:
  IsolatedHome();
  const std::filesystem::path& home() const { return home_; }
  const TempDir& root() const { return root_; }

 private:
  TempDir root_;
  std::filesystem::path home_;
};

// A started window shell on the private display, with a temp home; skips
// the test when there is no Xvfb.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Starts the shell (with the embedded page unless given another).
  void start_shell(CommandTable extra_rows = {}, std::optional<PageSource> page = std::nullopt);
  // Waits until the page script has shown its answers.
  void wait_page_ready();
  // For a death test: the fresh copy of this program that runs its body
  // makes its temp home inside this test's one, and ends with _exit, which
  // removes nothing; the folder goes with this test's home.
  void keep_child_temp_inside_home();

  GtkWindowShell& shell() { return *shell_; }
  WebKitWebView* view() { return shell_->web_view(); }

  std::unique_ptr<IsolatedHome> home_;
  std::unique_ptr<ShellConfig> config_;
  GtkWindowShell* shell_ = nullptr;  // lives to the end of the process
};

// Xlib helpers for a window of another process on the private display.
unsigned long find_window_by_title(const std::string& title, std::chrono::milliseconds limit);
void press_keys(unsigned long window, const std::vector<std::string>& keysyms);
// Types keys into the shell's window through the X server, as a user would.
void type_into(GtkWindowShell& shell, const std::vector<std::string>& keysyms);
// Asks the shell's window to close as a window manager does: the
// WM_DELETE_WINDOW message of the window's WM_PROTOCOLS, through the X server.
void close_as_window_manager(GtkWindowShell& shell);

}  // namespace arvelle::test
