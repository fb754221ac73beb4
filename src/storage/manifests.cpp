#include "storage/manifests.hpp"

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "storage/atomic_write.hpp"
#include "storage/no_follow.hpp"
#include "storage/path_text.hpp"

namespace arvelle {

std::optional<std::string> read_manifest(const std::string& dir, const char* name) {
  auto text = read_text_file(join_path(dir, name));
  if (!text) return std::nullopt;
  return std::move(*text);
}

Status write_workspace_manifest(const std::string& dir, const std::string& text, const WorkspaceRoots& roots) {
  if (auto ok = create_dir_all(dir); !ok) return ok;
  auto canonical = canonicalize(dir);
  if (!canonical) return fail(canonical.error());
  if (auto ok = ensure_within_workspace_roots(*canonical, roots); !ok) return ok;
  // The folder that passed the test, opened once without following links:
  // a folder swapped for a link after the test cannot lead the write out.
  auto folder = open_dir_no_follow(*canonical, /*readable=*/true);
  if (!folder) return fail(os_error_text(folder.error()));
  return atomic_write_with_backup_at(folder->get(), kWorkspaceManifestName, text);
}

Status write_project_manifest(const std::string& dir, const std::string& text) {
  if (auto ok = create_dir_all(dir); !ok) return ok;
  return atomic_write_with_backup(join_path(dir, kProjectManifestName), text);
}

}  // namespace arvelle
