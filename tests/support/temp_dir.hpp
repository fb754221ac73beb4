#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace arvelle::test {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// An environment whose home, data, config and Documents folders all lie
// under `root`, so a backend started with it never reaches the user's own
// files (an inherited XDG_DATA_HOME would otherwise win over HOME).
std::map<std::string, std::string> isolated_env(const std::filesystem::path& root);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace arvelle::test
