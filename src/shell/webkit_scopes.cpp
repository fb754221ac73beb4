#include "shell/webkit_scopes.hpp"

#include <fcntl.h>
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

}  // namespace

std::expected<OpenedInScope, OpenFailure> open_in_scope(const fs::path& asked, const std::vector<fs::path>& allowed,
                                                        int flags) {
  if (!asked.is_absolute()) return std::unexpected(OpenFailure{ScopeFailure::Forbidden});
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
  for (fs::path above = asked.parent_path(); !above.empty(); above = above.parent_path()) {
    Fd folder(::open(above.c_str(), O_PATH | O_CLOEXEC));
    if (folder) {
      auto real = real_path_of(folder.get());
      if (real && within_any(*real, allowed)) return std::unexpected(OpenFailure{ScopeFailure::NotFound, error});
      break;
    }
    if (above == above.root_path()) break;
  }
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
