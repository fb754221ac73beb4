// Whole-file reads and crash-safe replacement of a file's content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace arvelle {

// The whole file; fails with the system's text, also for bytes that are
// not UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_text_file(const std::filesystem::path& path);
// The whole file as bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes `content` to a fresh temporary file in the same folder, flushes it
// to disk, renames it over `path` and syncs the folder: readers see the old
// content or the new one, never a part, even across a crash. The file keeps
// its permissions, and a symbolic link at `path` keeps pointing at it.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view content);

// Writes all bytes to a descriptor, retrying short writes.
Status write_all(int fd, std::string_view content);

std::string os_error_of(const std::error_code& ec);

}  // namespace arvelle
