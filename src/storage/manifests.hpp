// The workspace manifest and the project manifest: stored and returned as
// the page's text, never parsed here.
#pragma once

#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/result.hpp"
#include "storage/roots.hpp"

namespace arvelle {

inline constexpr const char* kWorkspaceManifestName = "arvelle.workspace.json";
inline constexpr const char* kProjectManifestName = "project.arv";

// The manifest's text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_manifest(const std::string& dir, const char* name);

// Into the canonical `dir`, which must lie in a workspace root.
Status write_workspace_manifest(const std::string& dir, const std::string& text, const WorkspaceRoots& roots);
// Into `dir` as given, wherever it lies.
Status write_project_manifest(const std::string& dir, const std::string& text);

}  // namespace arvelle
