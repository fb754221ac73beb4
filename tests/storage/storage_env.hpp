// An isolated user for the storage tests: home, Documents, data and config
// folders in one temporary folder, and a headless backend that sees them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {

namespace fs = std::filesystem;

struct StorageEnv {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path docs = home / "Documents";
  fs::path data = tmp / "data";
  fs::path config = tmp / "config";
  // The default workspace root: <Documents>/Arvelle.
  fs::path root = docs / "Arvelle";

  StorageEnv() {
    fs::create_directories(docs);
    fs::create_directories(config);
  }

  fs::path app_data() const { return data / "com.tandrel.arvelle"; }

  void set_output_path(const std::string& output_path) const {
    fs::create_directories(app_data());
    write_file(app_data() / "settings.json", Json{{"output_path", output_path}}.dump(2));
  }

  HeadlessOptions options() const {
    HeadlessOptions o;
    o.env = {{"HOME", home.string()},
             {"XDG_DATA_HOME", data.string()},
             {"XDG_CONFIG_HOME", config.string()},
             {"XDG_DOCUMENTS_DIR", docs.string()}};
    return o;
  }

  std::unique_ptr<Headless> start() const { return std::make_unique<Headless>(options()); }
};

inline std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

inline std::string outside_root_message(const std::string& canonical) {
  return "Refusing to delete directory outside workspace root: " + canonical;
}

}  // namespace arvelle::test
