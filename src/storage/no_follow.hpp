// Folder handles opened one component at a time without following links,
// so a folder swapped for a link while a command works cannot lead it
// outside the place it checked.
#pragma once

#include <expected>
#include <string>

#include "storage/fd.hpp"

namespace arvelle {

// Opens an absolute folder as a handle for the *at calls (O_PATH: it
// cannot be listed or synced, unless `readable`); fails with the errno of
// the first component that is missing (ENOENT), not a folder (ENOTDIR) or a
// link (ELOOP).
std::expected<Fd, int> open_dir_no_follow(const std::string& absolute_path, bool readable = false);

// Removes the folder `name` in `parent_fd` with everything inside it. Links
// inside are removed as links; an entry that turns into a link while the
// walk runs is removed as a link too, never entered. Fails with the errno
// of the first removal that fails.
std::expected<void, int> remove_tree_at(int parent_fd, const std::string& name);

}  // namespace arvelle
