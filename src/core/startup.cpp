#include "core/startup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "core/command_tables.hpp"
#include "core/menu.hpp"
#include "core/migrations.hpp"
#include "core/registries.hpp"
#include "shell/session_bus.hpp"
#include "shell/shells.hpp"

namespace arvelle {

void prepend_to_path(const std::filesystem::path& dir) {
  const char* old = std::getenv("PATH");
  const std::string entry = dir.native();
  if (entry.find(':') != std::string::npos) return;
  const std::string joined = entry + ":" + (old ? old : "");
  ::setenv("PATH", joined.c_str(), 1);
}

Status run_setup_hook(App& app) {
  auto resources = app.paths().resource_dir();
  if (!resources) return fail(resources.error());
  prepend_to_path(*resources / "sidecars" / "yt-dlp");
  // Keyring moves and the grant split run in the background; the window and
  // the commands do not wait for them. They start once the page has loaded:
  // bringing up the keyring (a D-Bus activation, a daemon's start) would
  // otherwise compete with the page's own start.
  app.shell().after_page_loaded([&app] { start_startup_migrations(app); });
  return {};
}

int run(int argc, char** argv) { return run(argc, argv, {}); }

int run(int argc, char** argv, CommandTable extra_rows) {
  // Step 1: the tools beside the executable win over any on the inherited PATH.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) prepend_to_path(exe.parent_path());

  // A missing session bus must not be started on the fly by the D-Bus
  // libraries (dbus-launch), in this process or in its children.
  name_session_bus();

  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") headless = true;
  }

  CommandTable rows = all_commands();
  for (auto& row : extra_rows) rows.push_back(std::move(row));
  static Dispatcher* dispatcher = new Dispatcher(std::move(rows));  // lives as long as the process

  StartupConfig config;
  config.dispatcher = dispatcher;
  config.register_state = [](App& app) {
    app.manage(std::make_shared<ProcessRegistry>());
    app.manage(std::make_shared<SidecarRegistry>());
  };
  config.setup_hook = run_setup_hook;
  config.menu_handler = handle_menu_event;

  return headless ? run_headless_shell(config) : run_window_shell(config);
}

}  // namespace arvelle
