/*
 * Lists and removes entries inside workspace folders. Each public entry point first canonicalizes
 * its path and checks it against the workspace roots. Removals then look the path up again with
 * look_up_no_follow: it opens the parent without following links and stats the final name without
 * following it. A link at the name, or an ELOOP while opening the parent, is refused rather than
 * followed. delete_paths checks every path before it removes any, and delete_directory also
 * refuses a root itself.
 */
#include "storage/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/text.hpp"
#include "storage/no_follow.hpp"
#include "storage/path_text.hpp"

namespace arvelle {
namespace {

// Closes the listing when a DirHandle goes out of scope, early returns included.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// stat follows links, so a dangling link counts as absent and callers skip it.
bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The folder that holds a canonical path, opened without following links,
// and the path's final name in it.
struct Located {
  // Opened with links not followed, so a removal acts on the folder that was looked at.
  Fd parent;
  std::string name;
};

// Gone: the parent or the name is missing. Link: the name is a link, or opening the parent met
// ELOOP. Failed: any other error, kept in err.
enum class Lookup { Found, Gone, Link, Failed };

struct LookupResult {
  Lookup kind;
  Located at;
  // Filled by fstatat without following links, or set to a bare folder mode for the root.
  struct stat st{};
  int err = 0;
};

// Starts as Gone with an empty `at`, so every early return that does not set a kind means nothing
// to remove.
LookupResult look_up_no_follow(const std::string& canonical) {
  LookupResult out{Lookup::Gone, {}, {}, 0};
  const auto folder = folder_part(canonical);
  const auto name = final_name(canonical);
  if (!folder || !name) {
    // The root folder itself: a folder, never removed here.
    out.kind = Lookup::Found;
    // `at` stays empty here, and remove_directory_no_follow's empty-name test skips the root.
    out.st.st_mode = S_IFDIR;
    return out;
  }
  auto parent = open_dir_no_follow(*folder);
  if (!parent) {
    const int err = parent.error();
    // The parent is missing or no longer a folder, so there is nothing at the path.
    if (err == ENOENT || err == ENOTDIR) return out;
    out.kind = err == ELOOP ? Lookup::Link : Lookup::Failed;
    out.err = err;
    return out;
  }
  // Any failure to stat the name leaves the result at Gone, with no parent handle kept.
  if (::fstatat(parent->get(), name->c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) return out;
  out.kind = S_ISLNK(out.st.st_mode) ? Lookup::Link : Lookup::Found;
  out.at = {std::move(*parent), *name};
  return out;
}

std::string symlink_refusal(const std::string& path) { return format_message(kRefuseSymlinkMessage, utf8_lossy(path)); }

}  // namespace

// Entries are checked with links followed, so a link to a project folder counts. For example,
// entry "a" is listed only when "a" is a folder and "a/project.arv" is a regular file. Names that
// are not valid UTF-8 are dropped.
std::vector<std::string> discover_project_dirs(const std::string& dir) {
  std::vector<std::string> names;
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return names;
  const int dir_fd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string manifest = name + "/project.arv";
    if (::fstatat(dir_fd, manifest.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!is_valid_utf8(name)) continue;
    names.push_back(name);
  }
  return names;
}

Result<std::vector<std::string>> discover_workspace_projects(const std::string& dir, const WorkspaceRoots& roots) {
  auto canonical = canonicalize(dir);
  // A path that cannot be canonicalized gives an empty list before the root check.
  if (!canonical) return std::vector<std::string>{};
  if (auto ok = ensure_within_workspace_roots(*canonical, roots); !ok) return fail(ok.error());
  return discover_project_dirs(*canonical);
}

Result<std::vector<std::string>> list_dir_files(const std::string& dir, const WorkspaceRoots& roots) {
  auto canonical = canonicalize(dir);
  if (!canonical) return fail(format_message(kInvalidPathMessage, dir, canonical.error()));
  if (auto ok = ensure_within_workspace_roots(*canonical, roots); !ok) return fail(ok.error());
  DirHandle d(::opendir(canonical->c_str()));
  if (!d) return fail(format_message(kReadDirFailedMessage, os_error_text(errno)));
  const int dir_fd = ::dirfd(d.get());
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    bool regular = e->d_type == DT_REG;
    // Some file systems leave d_type unknown, so the entry is checked with fstatat without
    // following links; a link is never listed.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      regular = S_ISREG(st.st_mode);
    }
    // Names that are not valid UTF-8 are kept through utf8_lossy here, while discover_project_dirs
    // drops them.
    if (regular) names.push_back(utf8_lossy(e->d_name));
  }
  return names;
}

Result<std::uint64_t> delete_paths(const std::vector<std::string>& paths, const WorkspaceRoots& roots) {
  // Every path is checked before anything is removed.
  std::vector<std::string> removals;
  for (const auto& path : paths) {
    // An absent path or a dangling link is skipped without error.
    if (!exists_following_links(path)) continue;
    auto canonical = canonicalize(path);
    // One bad path fails the whole call before anything has been removed.
    if (!canonical) return fail(format_message(kInvalidPathMessage, path, canonical.error()));
    if (auto ok = ensure_within_workspace_roots(*canonical, roots); !ok) return fail(ok.error());
    removals.push_back(std::move(*canonical));
  }
  std::uint64_t total = 0;
  for (const auto& path : removals) {
    // Looked at again: the folder may have changed since the check.
    auto found = look_up_no_follow(path);
    switch (found.kind) {
      case Lookup::Gone: continue;
      case Lookup::Link: return fail(symlink_refusal(path));
      case Lookup::Failed: return fail(format_message(kDeleteFailedMessage, os_error_text(found.err)));
      case Lookup::Found: break;
    }
    // Folders and other non-regular entries are skipped and not counted.
    if (!S_ISREG(found.st.st_mode)) continue;
    if (::unlinkat(found.at.parent.get(), found.at.name.c_str(), 0) != 0) {
      // Removed by something else since the lookup, so it is neither counted nor an error.
      if (errno == ENOENT) continue;
      return fail(format_message(kDeleteFailedMessage, os_error_text(errno)));
    }
    // The size comes from the lookup's stat; removing files of 10 and 32 bytes returns 42.
    total += static_cast<std::uint64_t>(found.st.st_size);
  }
  return total;
}

Status remove_directory_no_follow(const std::string& canonical) {
  auto found = look_up_no_follow(canonical);
  switch (found.kind) {
    case Lookup::Gone: return {};
    case Lookup::Link: return fail(symlink_refusal(canonical));
    case Lookup::Failed: return fail(format_message(kDeleteFailedMessage, os_error_text(found.err)));
    case Lookup::Found: break;
  }
  // The root (empty name) or anything that is not a folder gives success without removing
  // anything.
  if (!S_ISDIR(found.st.st_mode) || found.at.name.empty()) return {};
  if (auto ok = remove_tree_at(found.at.parent.get(), found.at.name); !ok)
    return fail(format_message(kDeleteFailedMessage, os_error_text(ok.error())));
  return {};
}

Status delete_directory(const std::string& path, const WorkspaceRoots& roots) {
  // A missing path, or a dangling link, counts as already removed.
  if (!exists_following_links(path)) return {};
  auto canonical = canonicalize(path);
  if (!canonical) return fail(format_message(kInvalidPathMessage, path, canonical.error()));
  if (auto ok = ensure_within_workspace_roots(*canonical, roots); !ok) return ok;
  // A root passes the inside-roots check, so it is refused by name here.
  if (is_workspace_root(*canonical, roots)) return fail(format_message(kRootItselfMessage, path));
  return remove_directory_no_follow(*canonical);
}

}  // namespace arvelle
