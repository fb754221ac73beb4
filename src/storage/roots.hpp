// The two workspace roots (the configured output folder and the default
// `Arvelle` folder) and the guard that keeps the file commands inside them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/result.hpp"

namespace arvelle {

inline constexpr const char* kOutsideRootMessage = "Refusing to delete directory outside workspace root: {}";
inline constexpr const char* kRootItselfMessage = "Refusing to delete workspace root directory itself: {}";
inline constexpr const char* kUnknownPathMessage = "unknown path";

struct WorkspaceRoots {
  std::optional<std::string> configured;  // `output_path` exactly as stored
  std::optional<std::string> fallback;    // <Documents or home>/Arvelle, lossy text
};

// The Documents folder, else the home folder, with `Arvelle` appended.
std::optional<std::filesystem::path> default_workspace_path(const PathResolver& paths);

// Read afresh on every call; creates and tests nothing on disk.
WorkspaceRoots resolve_workspace_roots(const App& app);

// `target` must be canonical already; only the roots are canonicalised here.
Status ensure_within_workspace_roots(const std::string& target, const WorkspaceRoots& roots);
bool is_workspace_root(const std::string& target, const WorkspaceRoots& roots);

// The default root, created with its missing ancestors.
Result<std::string> get_default_workspace_dir(const App& app);

}  // namespace arvelle
