/*
 * Reads and writes the project list as JSON: each record becomes an object keyed by kKeys, and
 * parsing also accepts a positional array of the same values. assign converts one value by key
 * index for both forms, so the order of kKeys must match its switch. parse_projects_text adds a
 * nesting check and a per-record repeated-key check before handing the parsed document to the
 * record parsers. get_projects and save_projects tie this to projects.json in the app data folder,
 * with saves serialised by one process-wide mutex.
 */
#include "storage/projects.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <set>

#include "core/file_io.hpp"
#include "storage/path_text.hpp"

namespace arvelle {
namespace {

// The index of each key is what assign switches on and is the position in the array form, so
// reordering breaks both.
constexpr std::array<const char*, 8> kKeys{"id",     "name",           "created_at_ms", "updated_at_ms",
                                           "job_id", "workspace_path", "source_url",    "state"};
// The first four keys (id, name and both timestamps) must be present in the object form; the later
// ones may be left out.
constexpr size_t kRequired = 4;
constexpr const char* kExpected = "struct ProjectRecord";

// Accepts unsigned numbers up to `max` and non-negative signed ones; -1 fails as an invalid value,
// 300 against a max of 255 fails, and floats or strings fail as the wrong type.
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, const char* expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail("invalid value: " + describe_json(v) + ", expected " + expected);
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) return fail("invalid value: " + describe_json(v) + ", expected " + expected);
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(v, expected));
}

Status assign(ProjectRecord& r, size_t key, const Json& v) {
  auto text = [&](std::string& field) -> Status {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    field = v.get<std::string>();
    return {};
  };
  // A JSON null clears the field, so null and an absent key give the same record.
  auto optional_text = [&](std::optional<std::string>& field) -> Status {
    if (v.is_null()) {
      field.reset();
      return {};
    }
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    field = v.get<std::string>();
    return {};
  };
  auto timestamp = [&](std::uint64_t& field) -> Status {
    auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!n) return fail(n.error());
    field = *n;
    return {};
  };
  switch (key) {
    case 0: return text(r.id);
    case 1: return text(r.name);
    case 2: return timestamp(r.created_at_ms);
    case 3: return timestamp(r.updated_at_ms);
    case 4: return optional_text(r.job_id);
    case 5: return optional_text(r.workspace_path);
    case 6: return optional_text(r.source_url);
    // Index 7 is `state`; it takes any value from 0 to 255 as stored.
    default: {
      auto n = read_unsigned(v, 255, "u8");
      if (!n) return fail(n.error());
      r.state = static_cast<std::uint8_t>(*n);
      return {};
    }
  }
}

std::string wrong_length(size_t n) {
  return "invalid length " + std::to_string(n) + ", expected " + kExpected + " with 8 elements";
}

}  // namespace

OJson project_record_to_json(const ProjectRecord& r) {
  auto optional_text = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson j = OJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["created_at_ms"] = r.created_at_ms;
  j["updated_at_ms"] = r.updated_at_ms;
  j["job_id"] = optional_text(r.job_id);
  j["workspace_path"] = optional_text(r.workspace_path);
  // Left out rather than written as null; the parser reads a missing and a null `source_url`
  // alike.
  if (r.source_url) j["source_url"] = *r.source_url;
  j["state"] = r.state;
  return j;
}

Result<ProjectRecord> parse_project_record(const Json& value) {
  ProjectRecord r;
  if (value.is_array()) {
    // Seven or eight elements: a seven-element array leaves `state` at its default of 1, and six
    // or nine elements fail with the length message.
    if (value.size() < kKeys.size() - 1 || value.size() > kKeys.size()) return fail(wrong_length(value.size()));
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto ok = assign(r, i, value[i]); !ok) return fail(ok.error());
    }
    return r;
  }
  if (!value.is_object()) return fail(invalid_type(value, kExpected));
  // Only the known keys are looked up, so unknown keys are skipped without error.
  for (size_t i = 0; i < kKeys.size(); ++i) {
    auto it = value.find(kKeys[i]);
    if (it == value.end()) {
      if (i < kRequired) return fail(std::string("missing field `") + kKeys[i] + "`");
      continue;
    }
    if (auto ok = assign(r, i, *it); !ok) return fail(ok.error());
  }
  return r;
}

Result<std::vector<ProjectRecord>> parse_project_records(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<ProjectRecord> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto record = parse_project_record(element);
    // One bad record fails the whole list.
    if (!record) return fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<ProjectRecord>> parse_projects_text(std::string_view text) {
  // Refused before parsing, as every recursive walk over such a value could
  // run out of stack.
  if (json_nesting_exceeds(text)) return fail(nesting_too_deep_message());
  // The parsed object keeps only the last of two equal names, so names are
  // checked for repeats while parsing, per record.
  std::optional<std::string> duplicate;
  // Holds the known keys seen in the current record; depth 1 is a record inside the top array and
  // depth 2 is a key of that record.
  std::set<std::string> names;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start && depth == 1) names.clear();
    if (event == Json::parse_event_t::key && depth == 2) {
      const auto& name = parsed.get_ref<const std::string&>();
      const bool known = std::find_if(kKeys.begin(), kKeys.end(), [&](const char* k) { return name == k; }) !=
                         kKeys.end();
      // Only known names are tracked, so a repeated unknown key passes, and only the first repeat
      // found is kept for the message.
      if (known && !names.insert(name).second && !duplicate) duplicate = name;
    }
    // Returning true keeps every parsed value in the document.
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  // The repeat is reported only once the whole text has parsed, so a syntax error is reported
  // instead when both occur.
  if (duplicate) return fail("duplicate field `" + *duplicate + "`");
  return parse_project_records(doc);
}

std::string projects_file_text(const std::vector<ProjectRecord>& records) {
  OJson list = OJson::array();
  for (const auto& r : records) list.push_back(project_record_to_json(r));
  return list.dump(2);
}

std::vector<ProjectRecord> get_projects(const App& app) {
  auto dir = app.paths().app_data_dir();
  if (!dir) return {};
  auto text = read_text_file(*dir / kProjectsFileName);
  if (!text) return {};
  auto records = parse_projects_text(*text);
  // A file with any invalid record reads as the empty list, not as the valid records in it.
  if (!records) return {};
  return std::move(*records);
}

Status save_projects(const App& app, const std::vector<ProjectRecord>& records) {
  auto dir = app.paths().app_data_dir();
  if (!dir) return fail(dir.error());
  // The folder is made before the lock is taken; only building the text and the replacement run
  // under it.
  if (auto ok = create_dir_all(dir->native()); !ok) return ok;
  // Two saves at once would otherwise race for the final name; the later
  // one wins whole.
  static std::mutex save_lock;
  std::lock_guard guard(save_lock);
  return replace_file_atomically(*dir / kProjectsFileName, projects_file_text(records));
}

}  // namespace arvelle
