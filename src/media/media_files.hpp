// The files that the media commands read, and the folders and names of
// those they write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace arvelle {

inline constexpr const char* kCreateOutputDirFailed = "Failed to create output dir: {}";
inline constexpr const char* kNotAMediaFile = "Not a media file: '{}' is not a regular file";
inline constexpr const char* kCannotOpenMediaFile = "Failed to open media file '{}': {}";

// ffmpeg, ffprobe and the sidecar would wait for good on a FIFO, so an
// input file is handed to them only when it is a regular file, links
// followed; otherwise this fails with kNotAMediaFile. A path that names
// nothing is left to the tool, which tells what is missing.
Status check_media_input(const std::string& path);

// An input file of ffmpeg or ffprobe, opened once (links followed, without
// waiting on a FIFO) and judged by what was opened: only a regular file is
// taken. The tool reads that very descriptor (kChildInputPath), so a path
// swapped for a FIFO or anything else after the check changes nothing, and
// nothing in the path (a ':' taken for a protocol, a '%' for a pattern) is
// read as more than a name.
struct MediaInput {
  std::string path;  // as the caller gave it, for messages
  Fd fd;

  // The tool's name for the input, and the tool's text with that name put
  // back as the caller's path.
  static const char* tool_path();
  std::string named(std::string text) const;
};
// Fails with kNotAMediaFile, or with kCannotOpenMediaFile and the system's
// text when nothing can be opened at the path.
Result<MediaInput> open_media_input(const std::string& path);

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
