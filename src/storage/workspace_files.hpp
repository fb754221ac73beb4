// Moving file contents into and out of a workspace: the source copy of a
// media file, the text artifacts of a project, reading one back, a size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/roots.hpp"

namespace arvelle {

inline constexpr const char* kCreateOutputDirFailed = "Failed to create output dir: {}";
inline constexpr const char* kInvalidOutputDir = "Invalid output dir '{}': {}";
inline constexpr const char* kSourceNotFound = "Source file not found '{}': {}";
inline constexpr const char* kSourceNotAFile = "Source is not a file: {}";
inline constexpr const char* kCopyFailed = "Failed to copy source into workspace: {}";
inline constexpr const char* kInvalidFilePath = "Invalid file path '{}'";
inline constexpr const char* kCreateDirFailed = "Failed to create dir for '{}': {}";
inline constexpr const char* kInvalidDir = "Invalid dir for '{}': {}";
inline constexpr const char* kInvalidFileName = "Invalid file name '{}'";
inline constexpr const char* kWriteFailed = "Failed to write '{}': {}";
// The detail of kWriteFailed when a link stands at the file's name.
inline constexpr const char* kLinkAtTarget = "refusing to write through a symbolic link";

struct WorkspaceFile {
  std::string path;
  std::string content;
};

// From {"path", "content"} (other keys ignored) or ["path", "content"].
Result<WorkspaceFile> parse_workspace_file(const Json& value);
Result<std::vector<WorkspaceFile>> parse_workspace_files(const Json& value);

// `<sanitized id>-source-video.<extension letters and digits>`.
std::string source_copy_name(std::string_view file_id, std::string_view extension);

struct CopyFileResult {
  std::string output_path;
};
OJson copy_file_result_to_json(const CopyFileResult& result);

Result<CopyFileResult> copy_file(const std::string& source, const std::string& output_dir, std::string_view file_id,
                                 std::string_view extension, const WorkspaceRoots& roots);
Status write_workspace_files(const std::vector<WorkspaceFile>& files, const WorkspaceRoots& roots);
std::optional<std::string> read_workspace_file(const std::string& path);

struct FileMetadata {
  std::uint64_t size_bytes = 0;
};
OJson file_metadata_to_json(const FileMetadata& metadata);
Result<FileMetadata> get_file_metadata(const std::string& path);

}  // namespace arvelle
