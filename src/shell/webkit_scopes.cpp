#include "shell/webkit_scopes.hpp"

#include <algorithm>
#include <cctype>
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

std::expected<ScopedPath, ScopeFailure> resolve_in_scope(const fs::path& asked, const std::vector<fs::path>& allowed,
                                                         bool must_exist) {
  if (!asked.is_absolute()) return std::unexpected(ScopeFailure::Forbidden);
  std::error_code ec;
  fs::path resolved = must_exist ? fs::canonical(asked, ec) : fs::weakly_canonical(asked, ec);
  if (ec) return std::unexpected(must_exist && ec == std::errc::no_such_file_or_directory ? ScopeFailure::NotFound
                                                                                           : ScopeFailure::Forbidden);
  for (const auto& folder : allowed) {
    std::error_code fec;
    const fs::path root = fs::canonical(folder, fec);
    if (fec) continue;
    if (lies_within(resolved, root)) return ScopedPath{resolved};
  }
  return std::unexpected(ScopeFailure::Forbidden);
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
