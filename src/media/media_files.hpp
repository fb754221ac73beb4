// The files that the media commands read, and the folders and names of
// those they write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace arvelle {

inline constexpr const char* kCreateOutputDirFailed = "Failed to create output dir: {}";
inline constexpr const char* kNotAMediaFile = "Not a media file: '{}' is not a regular file";

// ffmpeg, ffprobe and the sidecar would wait for good on a FIFO (and the
// short probes are not runs that Quit stops), so an input file is handed to
// them only when it is a regular file, links followed; otherwise this fails
// with kNotAMediaFile. A path that names nothing is left to the tool, which
// tells what is missing.
Status check_media_input(const std::string& path);

// Creates the folder with every missing parent; an existing folder is fine.
// Fails with `pattern`, "{}" holding the system's error text.
Status create_folder(const std::filesystem::path& folder, const char* pattern = kCreateOutputDirFailed);

// The folder joined with a file name, as text for the page.
std::string join_path(const std::string& folder, const std::string& name);

// ffmpeg reads '%' in an image output path as a pattern and yt-dlp reads -o
// as a template; each literal '%' of a folder becomes "%%" so the files land
// in that folder, named as meant ("%(id)s" in a folder name would otherwise
// send them elsewhere).
std::string escape_percent(std::string_view path);

}  // namespace arvelle
