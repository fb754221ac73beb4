#include "shell/webkit_scopes.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

namespace arvelle {

namespace fs = std::filesystem;

bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator of the folder shows up as an empty last component.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

namespace {

// Where the file behind `fd` lies now, as /proc tells it.
std::optional<fs::path> real_path_of(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !real.is_absolute()) return std::nullopt;
  return real;
}

bool within_any(const fs::path& real, const std::vector<fs::path>& allowed) {
  for (const auto& folder : allowed) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (!ec && lies_within(real, root)) return true;
  }
  return false;
}

// The deepest of the folders above `asked` (absolute) that opens. The
// walk goes down from the root one name at a time, each opened at the one
// before, as the system itself resolves the path (links followed, ".."
// taken from what was opened): the work grows with the path's length, not
// with its square, as opening each parent by its whole name would. Once a
// name does not open, nothing below it does.
Fd deepest_opening_parent(const fs::path& asked) {
  Fd at(::open("/", O_PATH | O_CLOEXEC));
  for (const fs::path& name : asked.parent_path().relative_path()) {
    if (name.empty()) continue;
    Fd next(::openat(at.get(), name.c_str(), O_PATH | O_CLOEXEC));
    if (!next) break;
    at = std::move(next);
  }
  return at;
}

}  // namespace

std::expected<OpenedInScope, OpenFailure> open_in_scope(const fs::path& asked, const std::vector<fs::path>& allowed,
                                                        int flags) {
  if (!asked.is_absolute()) return std::unexpected(OpenFailure{ScopeFailure::Forbidden});
  // The system opens no longer path, and nothing of it is looked at: a page
  // may ask with megabytes of one.
  if (asked.native().size() > PATH_MAX) return std::unexpected(OpenFailure{ScopeFailure::Forbidden, ENAMETOOLONG});
  Fd fd(::open(asked.c_str(), flags | O_CLOEXEC));
  if (fd) {
    auto real = real_path_of(fd.get());
    if (!real || !within_any(*real, allowed)) return std::unexpected(OpenFailure{ScopeFailure::Forbidden});
    return OpenedInScope{std::move(fd), std::move(*real)};
  }
  const int error = errno;
  // Which folder the missing name would have been in decides between "not
  // there" and "not yours to ask about"; that folder is opened and judged
  // as well, never looked up a second time by its name.
  Fd folder = deepest_opening_parent(asked);
  auto real = folder ? real_path_of(folder.get()) : std::nullopt;
  if (real && within_any(*real, allowed)) return std::unexpected(OpenFailure{ScopeFailure::NotFound, error});
  return std::unexpected(OpenFailure{ScopeFailure::Forbidden});
}

std::string content_type_for(const fs::path& path) {
  static const std::map<std::string, std::string> types{
      {"aac", "audio/aac"},        {"avi", "video/x-msvideo"},   {"bmp", "image/bmp"},
      {"css", "text/css"},         {"flac", "audio/flac"},       {"gif", "image/gif"},
      {"htm", "text/html"},        {"html", "text/html"},        {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},      {"jpg", "image/jpeg"},        {"js", "text/javascript"},
      {"json", "application/json"}, {"m4a", "audio/mp4"},        {"m4v", "video/mp4"},
      {"md", "text/markdown"},     {"mkv", "video/x-matroska"},  {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},       {"mp4", "video/mp4"},         {"oga", "audio/ogg"},
      {"ogg", "audio/ogg"},        {"ogv", "video/ogg"},         {"opus", "audio/ogg"},
      {"png", "image/png"},        {"srt", "application/x-subrip"}, {"svg", "image/svg+xml"},
      {"txt", "text/plain"},       {"vtt", "text/vtt"},          {"wav", "audio/wav"},
      {"webm", "video/webm"},      {"webp", "image/webp"},
  };
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace arvelle
