#include "shell/xdg_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/file_io.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The folder that user-dirs.dirs gives for `name`, a line such as
// XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<fs::path> from_user_dirs(const fs::path& home, std::string_view name) {
  fs::path config = env_value("XDG_CONFIG_HOME").value_or((home / ".config").string());
  // Read without waiting: anything but a regular file there (a FIFO, say)
  // counts as no such file rather than holding up start-up.
  auto text = read_text_file(config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = std::string(name) + "=";
    auto pos = line.find_first_not_of(" \t");
    if (pos == std::string::npos || line.compare(pos, key.size(), key) != 0) continue;
    std::string value = line.substr(pos + key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
    if (value.empty() || value[0] != '/') return std::nullopt;
    // A folder equal to the home folder means "not set".
    if (fs::path(value).lexically_normal() == home.lexically_normal()) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

// True when `dir` is `root` or lies below it, links resolved.
bool inside(const fs::path& dir, const fs::path& root) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  return std::mismatch(r.begin(), r.end(), d.begin(), d.end()).first == r.end();
}

}  // namespace

Result<fs::path> XdgPaths::home_dir() const {
  if (auto home = env_value("HOME")) return fs::path(*home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return fail("No home directory could be determined");
}

Result<fs::path> XdgPaths::app_data_dir() const {
  if (auto data = env_value("XDG_DATA_HOME"); data && (*data)[0] == '/') return fs::path(*data) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return fail("The application data folder cannot be determined: " + home.error());
  return *home / ".local" / "share" / kAppIdentifier;
}

Result<fs::path> XdgPaths::resource_dir() const {
  if (auto configured = env_value("ARVELLE_RESOURCE_DIR")) {
    if (is_dir(*configured)) return fs::path(*configured);
    return fail("The resource folder does not exist: " + *configured);
  }
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The resource folder cannot be found: the executable's path is unknown (" + ec.message() + ")");
  const auto installed = exe.parent_path().parent_path() / "share" / "arvelle";
  if (is_dir(installed)) return installed;
  // A program of the build tree itself (the backend, the test host, the
  // tests) has the build's resources; an installed copy, or any other copy,
  // has only its own.
  if (inside(exe.parent_path(), ARVELLE_BUILD_DIR) && is_dir(ARVELLE_BUILD_RESOURCE_DIR))
    return fs::path(ARVELLE_BUILD_RESOURCE_DIR);
  return fail("The resource folder cannot be found: " + installed.lexically_normal().string() + " does not exist");
}

std::optional<fs::path> XdgPaths::documents_dir() const { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }
std::optional<fs::path> XdgPaths::downloads_dir() const { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }
std::optional<fs::path> XdgPaths::desktop_dir() const { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }

// A user folder: the variable of the environment, then user-dirs.dirs, then
// the usual folder below the home folder when it exists.
std::optional<fs::path> XdgPaths::user_dir(const char* variable, const char* usual) const {
  if (auto dir = env_value(variable); dir && (*dir)[0] == '/') return fs::path(*dir);
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto dir = from_user_dirs(*home, variable)) return dir;
  if (is_dir(*home / usual)) return *home / usual;
  return std::nullopt;
}

}  // namespace arvelle
