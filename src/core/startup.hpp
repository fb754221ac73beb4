// Where the backend starts: the search path, the managed state, the setup
// hook, and the hand-over to the shell's event loop.
#pragma once

#include <filesystem>
#include <functional>

#include "core/app.hpp"
#include "core/dispatch.hpp"

namespace arvelle {

// Puts `dir` in front of PATH. A folder whose name holds ':' cannot be an
// entry: PATH then stays as it was.
void prepend_to_path(const std::filesystem::path& dir);

// What the shell needs from the core to run: the command table, the state to
// register before its loop starts, the setup hook and the menu handler.
struct StartupConfig {
  const Dispatcher* dispatcher = nullptr;
  std::function<void(App&)> register_state;
  std::function<Status(App&)> setup_hook;
  std::function<void(App&, std::string_view)> menu_handler;
};

// Called once on the main thread when the event loop is ready.
Status run_setup_hook(App& app);

// The entry: `arvelle` opens the window, `arvelle --headless` speaks JSON
// lines on standard input and output. Extra rows serve test builds.
int run(int argc, char** argv);
int run(int argc, char** argv, CommandTable extra_rows);

}  // namespace arvelle
