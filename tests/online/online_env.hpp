// An isolated environment for a headless backend: its own home, data,
// config and documents folders, so nothing touches the real user's files.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {

inline HeadlessOptions isolated_options(const TempDir& dir, std::map<std::string, std::string> extra = {}) {
  HeadlessOptions options;
  options.env = {
      {"HOME", (dir / "home").string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"XDG_DOCUMENTS_DIR", (dir / "docs").string()},
  };
  for (auto& [k, v] : extra) options.env[k] = v;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER"};
  return options;
}

// Debian's own interpreter when there is one: version-manager shims in
// front of it on PATH can take seconds to start.
inline std::string python_program() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

inline std::string settings_path_of(const TempDir& dir) {
  return (dir / "data" / "com.tandrel.arvelle" / "settings.json").string();
}

}  // namespace arvelle::test
