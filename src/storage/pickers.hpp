// The native folder and media-file pickers, and showing a folder or file
// in the desktop's default application.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/platform.hpp"

namespace arvelle {

// The filters of the media-file picker, in the order they are offered.
std::vector<DialogFilter> media_file_filters();

// A dialog entry as a local path: a path stays as it is, a file URL
// without a host (or with "localhost") gives its decoded path, anything
// else gives nothing.
std::optional<std::string> local_path_of_entry(std::string_view entry);

// The chosen folder as text; nothing on cancel or any failure.
std::optional<std::string> pick_folder(App& app);
// The chosen files as text in the dialog's order; empty on cancel.
std::vector<std::string> open_file_dialog(App& app);
// Hands `path` to the opener unchanged; the opener's text on failure. A
// path holding a NUL is refused.
Status open_work_dir(App& app, const std::string& path);

}  // namespace arvelle
