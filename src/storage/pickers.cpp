/*
 * Wraps the platform dialog and opener services held as App state: builds dialog requests, turns
 * the returned entries into local path text and hands paths to the opener. A missing Dialogs state
 * reads as cancel, a missing Opener as failure. Entries with a URL scheme count only when they are
 * local file URLs, whose percent escapes are decoded; other schemes are dropped.
 */
#include "storage/pickers.hpp"

#include <cctype>

#include "core/text.hpp"

namespace arvelle {
namespace {

// Gives -1 for a character that is not a hex digit, which the decoder treats as a literal percent
// sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_scheme(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

std::optional<std::string> path_of_file_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = url.substr(0, slash);
  // The host is compared exactly; any other host means the file is not local.
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = url.substr(slash);
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // An escape needs two more characters after the percent sign and two hex digits; anything else
    // is copied as it stands.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    path.push_back(encoded[i]);
  }
  return path;
}

std::optional<std::vector<std::string>> ask(App& app, const DialogRequest& request) {
  Dialogs* dialogs = app.state<Dialogs>();
  // With no dialog service registered, every picker behaves as if cancelled.
  if (!dialogs) return std::nullopt;
  return dialogs->show(request);
}

}  // namespace

std::vector<DialogFilter> media_file_filters() {
  return {{"Audio Files", {"mp3", "wav", "aac", "flac", "ogg"}},
          {"Video Files", {"mp4", "webm", "mkv", "avi", "mov"}}};
}

std::optional<std::string> local_path_of_entry(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  // A leading slash wins even if a colon follows, and text with no scheme, such as a relative
  // path, passes unchanged.
  if (entry.front() == '/' || !starts_with_scheme(entry)) return std::string(entry);
  return path_of_file_url(entry);
}

std::optional<std::string> pick_folder(App& app) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Folder;
  auto picked = ask(app, request);
  // Only the first entry is used when the dialog returns several.
  if (!picked || picked->empty()) return std::nullopt;
  return utf8_lossy(picked->front());
}

std::vector<std::string> open_file_dialog(App& app) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Files;
  request.filters = media_file_filters();
  // The dialog starts in the home folder only when one is known.
  if (auto home = app.paths().home_dir()) request.start = home->native();
  std::vector<std::string> out;
  auto picked = ask(app, request);
  if (!picked) return out;
  for (const auto& entry : *picked) {
    // Entries that give no local path are dropped; the rest are returned as lossy UTF-8 text in
    // the dialog's order.
    if (auto path = local_path_of_entry(entry)) out.push_back(utf8_lossy(*path));
  }
  return out;
}

Status open_work_dir(App& app, const std::string& path) {
  // The opener takes the path as a C string, which a NUL would cut short:
  // another path than the one asked for would be opened.
  if (path.find('\0') != std::string::npos) return fail("Refusing to open a path that holds a NUL character");
  Opener* opener = app.state<Opener>();
  if (!opener) return fail("No opener is available");
  return opener->open(path);
}

}  // namespace arvelle
