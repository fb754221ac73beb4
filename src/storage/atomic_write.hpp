// Crash-safe replacement of a manifest, keeping the previous text as a
// backup copy beside it.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace arvelle {

inline constexpr const char* kNoParentMessage = "path has no parent";
inline constexpr const char* kNoFileNameMessage = "path has no file name";

// Copies the current file to `<name>.bak`, writes `.<name>.tmp`, syncs it,
// renames it over `path` and syncs the folder. A reader sees the old text or
// the new one, never a part, also after a crash or a power cut. Writers of
// one file take turns, in this process and in others, over all of it: the
// backup always holds the text that the write replaced. A writer that
// another one holds up longer than kWriterPatience gives up, naming the
// file. Neither helper name is followed through a link: a link planted
// there is replaced, never written through.
Status atomic_write_with_backup(const std::string& path, std::string_view bytes);

// The same in the folder already open as `dir_fd` (readable, so that it can
// be synced): every step works relative to that handle, so whatever
// happens to the folder's path meanwhile, the files go where it was opened.
Status atomic_write_with_backup_at(int dir_fd, const std::string& name, std::string_view bytes);

}  // namespace arvelle
