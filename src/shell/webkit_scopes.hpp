// Which local files the page may reach: a path is opened, and the real path
// of what was opened (symlinks and ".." taken by the file system) is
// compared with the allowed folders component by component, so neither a
// symlink nor a sibling named like the home folder ("/home/ann2" beside
// "/home/ann") slips through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace arvelle {

// True when `path` equals `folder` or lies below it; both already canonical.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

enum class ScopeFailure { NotFound, Forbidden };

// A file opened once and judged by what was opened: `real` is where the
// open descriptor's file lies (the kernel's own account of it), so a folder
// swapped for a link between a check and an open cannot lead a read
// elsewhere.
struct OpenedInScope {
  Fd fd;
  std::filesystem::path real;
};

struct OpenFailure {
  ScopeFailure kind;
  int error = 0;  // the open's errno when the path resolves within the folders
};

// Opens `asked` (absolute) once with `flags` (links followed; O_CLOEXEC is
// added) and accepts it when the real path of the opened file lies within
// `allowed`. When the open fails, the nearest folder above the asked path
// that opens is judged the same way: within the folders the failure is
// NotFound with the open's errno, else Forbidden. ".." is taken by the
// file system, so "f.txt/.." is no folder. A path longer than the system
// takes (PATH_MAX) is Forbidden without being opened.
std::expected<OpenedInScope, OpenFailure> open_in_scope(const std::filesystem::path& asked,
                                                        const std::vector<std::filesystem::path>& allowed, int flags);

// The media type of a file by its extension (case-insensitive).
std::string content_type_for(const std::filesystem::path& path);

}  // namespace arvelle
