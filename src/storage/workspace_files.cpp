#include "storage/workspace_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "media/registered_child.hpp"
#include "storage/fd.hpp"
#include "storage/no_follow.hpp"
#include "storage/path_text.hpp"

namespace arvelle {
namespace {

constexpr const char* kExpected = "struct WorkspaceFile";

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

Result<std::string> string_field(const Json& v) {
  if (!v.is_string()) return fail("invalid type: " + describe_json(v) + ", expected a string");
  return v.get<std::string>();
}

struct FileStat {
  dev_t dev;
  ino_t ino;
};

std::optional<FileStat> identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStat{st.st_dev, st.st_ino};
}

// Copies into the hidden temporary file of the target and renames it into
// place: the final name never holds a half copy, and a link or a second
// name of the source standing there is replaced, never written through.
// Copies of one target take turns, and a copy killed part-way leaves one
// file beside the target at most, which the next copy removes.
Status copy_into(const std::string& source, const std::string& folder, const std::string& name) {
  auto dir = open_dir_no_follow(folder);
  if (!dir) return fail(os_error_text(dir.error()));
  // Never waits on a FIFO swapped in for the checked source.
  auto in = open_regular_file(AT_FDCWD, source.c_str());
  if (!in) return fail(in.error());
  struct stat st{};
  if (::fstat(in->get(), &st) != 0) return fail(os_error_text(errno));
  ::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto deadline = write_deadline();
  auto turn = WriteTurn::take(dir->get(), name, deadline);
  if (!turn) return fail(turn.error());
  const int from = in->get();
  return fill_and_rename_at(
      dir->get(), name, [from](int to) { return copy_contents(from, to); },
      ReplaceAt{.mode = static_cast<mode_t>(st.st_mode & 0777), .sync = false, .deadline = deadline});
}

// The new text goes into a fresh file renamed over the name, so the bytes
// of whatever file the name shared (a hard link to a file elsewhere) stay as
// they were. What a rewrite in place would refuse is refused: a link, a
// folder, a file this user may not write; and a FIFO or a device, which a
// write would wait on or reach through.
Status replace_artifact(int dir_fd, const std::string& name, const std::string& content) {
  const auto deadline = write_deadline();
  auto turn = WriteTurn::take(dir_fd, name, deadline);
  if (!turn) return fail(turn.error());
  ReplaceAt how{.sync = false, .deadline = deadline};
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(kLinkAtTarget);
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(kNotARegularFile);
    if (::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
      return fail(os_error_text(errno));
    how.mode = st.st_mode & 0777;
  }
  return write_and_rename_at(dir_fd, name, content, how);
}

}  // namespace

Result<WorkspaceFile> parse_workspace_file(const Json& value) {
  if (value.is_object()) {
    auto path = value.find("path");
    if (path == value.end()) return fail("missing field `path`");
    auto content = value.find("content");
    if (content == value.end()) return fail("missing field `content`");
    auto p = string_field(*path);
    if (!p) return fail(p.error());
    auto c = string_field(*content);
    if (!c) return fail(c.error());
    return WorkspaceFile{std::move(*p), std::move(*c)};
  }
  if (value.is_array()) {
    if (value.size() != 2)
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + kExpected + " with 2 elements");
    auto p = string_field(value[0]);
    if (!p) return fail(p.error());
    auto c = string_field(value[1]);
    if (!c) return fail(c.error());
    return WorkspaceFile{std::move(*p), std::move(*c)};
  }
  return fail("invalid type: " + describe_json(value) + ", expected " + kExpected);
}

Result<std::vector<WorkspaceFile>> parse_workspace_files(const Json& value) {
  if (!value.is_array()) return fail("invalid type: " + describe_json(value) + ", expected a sequence");
  std::vector<WorkspaceFile> out;
  for (const auto& element : value) {
    auto file = parse_workspace_file(element);
    if (!file) return fail(file.error());
    out.push_back(std::move(*file));
  }
  return out;
}

std::string source_copy_name(std::string_view file_id, std::string_view extension) {
  std::string ext;
  for (const char c : extension)
    if (ascii_alnum(c)) ext.push_back(c);
  return sanitize_file_id(file_id) + "-source-video." + ext;
}

OJson copy_file_result_to_json(const CopyFileResult& result) { return OJson{{"output_path", result.output_path}}; }

Result<CopyFileResult> copy_file(const std::string& source, const std::string& output_dir, std::string_view file_id,
                                 std::string_view extension, const WorkspaceRoots& roots) {
  if (auto ok = create_dir_all(output_dir); !ok) return fail(format_message(kCreateOutputDirFailed, ok.error()));
  auto folder = canonicalize(output_dir);
  if (!folder) return fail(format_message(kInvalidOutputDir, output_dir, folder.error()));
  if (auto ok = ensure_within_workspace_roots(*folder, roots); !ok) return fail(ok.error());
  const std::string name = source_copy_name(file_id, extension);
  const std::string target = join_path(*folder, name);
  auto canonical_source = canonicalize(source);
  if (!canonical_source) return fail(format_message(kSourceNotFound, source, canonical_source.error()));
  struct stat st{};
  if (::stat(canonical_source->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(format_message(kSourceNotAFile, source));
  CopyFileResult result{utf8_lossy(target)};
  // The answer can only carry text, and the page goes on with the file that
  // text names: a folder whose name is not UTF-8 is told as another one, and
  // the copy goes there, checked like the first, or fails.
  std::string copy_folder = *folder;
  if (result.output_path != target) {
    auto named = canonicalize(utf8_lossy(*folder));
    if (!named) return fail(format_message(kCopyFailed, named.error()));
    if (auto ok = ensure_within_workspace_roots(*named, roots); !ok) return fail(ok.error());
    copy_folder = std::move(*named);
  }
  const std::string copy_target = join_path(copy_folder, name);
  if (same_path(*canonical_source, copy_target)) return result;
  // A second name of the source (a hard link, or a link at the target's
  // name) holds the same bytes already; copying would only risk them.
  if (auto there = identity(copy_target); there && there->dev == st.st_dev && there->ino == st.st_ino) return result;
  if (auto ok = copy_into(*canonical_source, copy_folder, name); !ok)
    return fail(format_message(kCopyFailed, ok.error()));
  return result;
}

Status write_workspace_files(const std::vector<WorkspaceFile>& files, const WorkspaceRoots& roots) {
  struct Target {
    std::string folder, name;
    const std::string* content;
  };
  // Every entry is checked, its folder made, before anything is written.
  std::vector<Target> targets;
  for (const auto& file : files) {
    const auto folder = folder_part(file.path);
    if (!folder) return fail(format_message(kInvalidFilePath, file.path));
    if (auto ok = create_dir_all(*folder); !ok) return fail(format_message(kCreateDirFailed, file.path, ok.error()));
    auto canonical = canonicalize(*folder);
    if (!canonical) return fail(format_message(kInvalidDir, file.path, canonical.error()));
    if (auto ok = ensure_within_workspace_roots(*canonical, roots); !ok) return ok;
    auto name = final_name(file.path);
    if (!name) return fail(format_message(kInvalidFileName, file.path));
    if (is_temp_name(*name)) return fail(format_message(kWriteFailed, file.path, kTempNameRefused));
    targets.push_back({std::move(*canonical), std::move(*name), &file.content});
  }
  for (const auto& t : targets) {
    const std::string shown = utf8_lossy(join_path(t.folder, t.name));
    auto write_failed = [&](const std::string& detail) { return fail(format_message(kWriteFailed, shown, detail)); };
    // The checked folder is opened without following links, and a link at
    // the file's name is refused: nothing is written outside the roots.
    auto dir = open_dir_no_follow(t.folder);
    if (!dir) return write_failed(os_error_text(dir.error()));
    if (auto ok = replace_artifact(dir->get(), t.name, *t.content); !ok) return write_failed(ok.error());
  }
  return {};
}

std::optional<std::string> read_workspace_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

OJson file_metadata_to_json(const FileMetadata& metadata) { return OJson{{"size_bytes", metadata.size_bytes}}; }

Result<FileMetadata> get_file_metadata(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return FileMetadata{static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace arvelle
