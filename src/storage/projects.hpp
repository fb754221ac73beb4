// The backend's own flat list of projects, projects.json in the
// application data folder. The page reads it only to seed a workspace that
// has no manifest yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

inline constexpr const char* kProjectsFileName = "projects.json";

struct ProjectRecord {
  std::string id;
  std::string name;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> job_id;
  std::optional<std::string> workspace_path;
  std::optional<std::string> source_url;
  std::uint8_t state = 1;  // pending

  bool operator==(const ProjectRecord&) const = default;
};

// Keys in write order; `source_url` is left out when absent.
OJson project_record_to_json(const ProjectRecord& record);

// One record from an object (keys in any order, unknown keys skipped) or
// from an array of the values in key order. The error names the fault.
Result<ProjectRecord> parse_project_record(const Json& value);
Result<std::vector<ProjectRecord>> parse_project_records(const Json& value);
// The file's text: one array of records; a name given twice in a record
// makes it invalid.
Result<std::vector<ProjectRecord>> parse_projects_text(std::string_view text);
// Two-space indentation, no line break after the closing bracket.
std::string projects_file_text(const std::vector<ProjectRecord>& records);

// Every failure reads as the empty list.
std::vector<ProjectRecord> get_projects(const App& app);
// Replaces the whole file; readers never see a part of it.
Status save_projects(const App& app, const std::vector<ProjectRecord>& records);

}  // namespace arvelle
