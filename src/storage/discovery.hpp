// Looking into workspace folders and removing things from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "storage/roots.hpp"

namespace arvelle {

inline constexpr const char* kInvalidPathMessage = "Invalid path '{}': {}";
inline constexpr const char* kReadDirFailedMessage = "Failed to read dir: {}";
inline constexpr const char* kRefuseSymlinkMessage = "Refusing to delete symlink: {}";
inline constexpr const char* kDeleteFailedMessage = "Failed to delete: {}";

// Names of the folders in `dir` (links followed) that hold a regular
// `project.arv`, in listing order; never fails.
std::vector<std::string> discover_project_dirs(const std::string& dir);

Result<std::vector<std::string>> discover_workspace_projects(const std::string& dir, const WorkspaceRoots& roots);
// Names of the regular files in `dir` (links left out), lossy UTF-8.
Result<std::vector<std::string>> list_dir_files(const std::string& dir, const WorkspaceRoots& roots);
// Removes the regular files among `paths`; the bytes freed.
Result<std::uint64_t> delete_paths(const std::vector<std::string>& paths, const WorkspaceRoots& roots);
// Removes a project or media folder with its contents.
Status delete_directory(const std::string& path, const WorkspaceRoots& roots);

// The removal step of delete_directory for a canonical path.
Status remove_directory_no_follow(const std::string& canonical);

}  // namespace arvelle
