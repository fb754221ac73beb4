#include "media/media_files.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/text.hpp"

namespace arvelle {

Status check_media_input(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(format_message(kNotAMediaFile, path));
  return {};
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
