/*
 * Checks and opens media inputs, creates output folders and builds paths for the tools.
 * open_media_input rejects an existing non-regular path by stat before opening it, then judges the
 * opened descriptor itself. MediaInput::named puts the caller's path back into tool messages.
 */
#include "media/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/text.hpp"
#include "shell/child_process.hpp"

namespace arvelle {

Status check_media_input(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(format_message(kNotAMediaFile, path));
  return {};
}

Result<MediaInput> open_media_input(const std::string& path) {
  // What is plainly no file is not even opened (a device may act on an
  // open); what is opened is judged again, as it may have been swapped in.
  if (auto ok = check_media_input(path); !ok) return fail(ok.error());
  auto opened = open_regular_file(AT_FDCWD, path.c_str());
  if (opened) return MediaInput{path, std::move(*opened)};
  // The refusal from open_regular_file and a directory's EISDIR are both reported as
  // kNotAMediaFile; any other error is passed on with the path.
  if (opened.error() == kNotARegularFile || opened.error() == os_error_text(EISDIR))
    return fail(format_message(kNotAMediaFile, path));
  return fail(format_message(kCannotOpenMediaFile, path, opened.error()));
}

const char* MediaInput::tool_path() { return kChildInputPath; }

std::string MediaInput::named(std::string text) const {
  const std::string_view stand_in = kChildInputPath;
  // The search resumes after the inserted path, so a caller's path that itself contains
  // kChildInputPath is not rewritten again.
  for (size_t at = text.find(stand_in); at != std::string::npos; at = text.find(stand_in, at + path.size()))
    text.replace(at, stand_in.size(), path);
  return text;
}

Status create_folder(const std::filesystem::path& folder, const char* pattern) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(format_message(pattern, os_error_text(ec.value())));
  return {};
}

std::string join_path(const std::string& folder, const std::string& name) {
  return utf8_lossy((std::filesystem::path(folder) / name).native());
}

std::string escape_percent(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace arvelle
