// Paths as the storage commands read them: byte strings split into
// components. A run of separators counts as one, a trailing separator adds
// nothing, and a `.` component is dropped except at the very start of a
// relative path; `..` stays a component of its own. std::filesystem::path
// keeps empty final components and `.` components, which changes both the
// folder part and the final name, so these commands use the rules here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace arvelle {

struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> names;  // views into the path text
};

PathComponents path_components(std::string_view path);

// The path without its final component; nothing for an empty path or for
// the root folder alone. A single relative component has the empty folder
// part, as "a" lies in "".
std::optional<std::string> folder_part(std::string_view path);
// The final component when it is a name (not `..`, `.` or the root).
std::optional<std::string> final_name(std::string_view path);

// `dir` followed by `name`, with one separator between them.
std::string join_path(std::string_view dir, std::string_view name);

// Component-wise tests, byte for byte.
bool same_path(std::string_view a, std::string_view b);
bool path_starts_with(std::string_view path, std::string_view prefix);

// Every link, `.` and `..` resolved to an absolute path; the folder must
// exist. Fails with the system's text.
Result<std::string> canonicalize(const std::string& path);

// Creates the folder and every missing ancestor (0777 less the mask); an
// existing folder is success. Fails with the system's text.
Status create_dir_all(const std::string& path);

}  // namespace arvelle
