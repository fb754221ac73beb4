/*
 * Works out the two workspace roots and tests canonical targets against them.
 * resolve_workspace_roots reads the configured output folder from the settings file on each call
 * and derives the fallback from the Documents or home folder. The checks canonicalise each present
 * root on every call through comparison_paths and compare whole components, so a target passes
 * when it lies inside or equals either root.
 */
#include "storage/roots.hpp"

#include <vector>

#include "core/file_io.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "storage/path_text.hpp"

namespace arvelle {
namespace {

// A root that cannot be canonicalised (missing, unreadable parent) is
// compared as written; no canonical target starts with such a text in
// practice, so it lets nothing through.
std::vector<std::string> comparison_paths(const WorkspaceRoots& roots) {
  std::vector<std::string> out;
  // The configured root comes first, then the fallback; with neither present the list is empty, so
  // every target is refused and none is a root.
  for (const auto& root : {roots.configured, roots.fallback}) {
    if (!root) continue;
    auto canonical = canonicalize(*root);
    out.push_back(canonical ? *canonical : *root);
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> default_workspace_path(const PathResolver& paths) {
  if (auto docs = paths.documents_dir()) return *docs / "Arvelle";
  if (auto home = paths.home_dir()) return *home / "Arvelle";
  return std::nullopt;
}

WorkspaceRoots resolve_workspace_roots(const App& app) {
  WorkspaceRoots roots;
  // A missing, unreadable or invalid settings file, or an empty `output_path`, leaves the
  // configured root unset without an error.
  if (auto path = settings_file_path(app)) {
    if (auto text = read_text_file(*path)) {
      if (auto settings = parse_settings_text(*text); settings && !settings->output_path.empty())
        roots.configured = settings->output_path;
    }
  }
  if (auto fallback = default_workspace_path(app.paths())) roots.fallback = utf8_lossy(fallback->native());
  return roots;
}

Status ensure_within_workspace_roots(const std::string& target, const WorkspaceRoots& roots) {
  for (const auto& root : comparison_paths(roots)) {
    // Equality also passes here, as a path starts with itself; is_workspace_root is the test that
    // singles out the root itself.
    if (path_starts_with(target, root)) return {};
  }
  return fail(format_message(kOutsideRootMessage, utf8_lossy(target)));
}

bool is_workspace_root(const std::string& target, const WorkspaceRoots& roots) {
  for (const auto& root : comparison_paths(roots)) {
    if (same_path(target, root)) return true;
  }
  return false;
}

Result<std::string> get_default_workspace_dir(const App& app) {
  auto path = default_workspace_path(app.paths());
  if (!path) return fail(kUnknownPathMessage);
  // Unlike the root resolution, this creates the folder and its missing ancestors on disk.
  if (auto ok = create_dir_all(path->native()); !ok) return fail(ok.error());
  return utf8_lossy(path->native());
}

}  // namespace arvelle
