// Commands of project and workspace storage.
#include "core/command_tables.hpp"
#include "storage/discovery.hpp"
#include "storage/manifests.hpp"
#include "storage/pickers.hpp"
#include "storage/projects.hpp"
#include "storage/roots.hpp"
#include "storage/workspace_files.hpp"

namespace arvelle {
namespace {

// A Sync command: only the error text of get_default_workspace_dir is passed on, and the folder
// itself becomes a JSON string.
Result<OJson> get_default_workspace_dir_cmd(App& app, const Args&) {
  auto dir = get_default_workspace_dir(app);
  if (!dir) return fail(dir.error());
  return OJson(*dir);
}

// A missing text becomes JSON null, so the page gets null, not an error.
OJson optional_text(const std::optional<std::string>& text) { return text ? OJson(*text) : OJson(nullptr); }

// read_manifest gives nothing for a missing, unreadable or non-UTF-8 file, so this command never
// fails; such a file reads as null.
Result<OJson> read_workspace_manifest_cmd(App&, const Args& args) {
  return optional_text(read_manifest(args.string("dir"), kWorkspaceManifestName));
}

// The roots are resolved again on each call, and the write is refused when the canonical `dir`
// lies outside them.
Result<OJson> write_workspace_manifest_cmd(App& app, const Args& args) {
  const auto roots = resolve_workspace_roots(app);
  if (auto ok = write_workspace_manifest(args.string("dir"), args.string("manifestJson"), roots); !ok)
    return fail(ok.error());
  return OJson(nullptr);
}

Result<OJson> read_project_manifest_cmd(App&, const Args& args) {
  return optional_text(read_manifest(args.string("dir"), kProjectManifestName));
}

// No roots are passed, so the project manifest is written wherever `dir` points.
Result<OJson> write_project_manifest_cmd(App&, const Args& args) {
  if (auto ok = write_project_manifest(args.string("dir"), args.string("manifestJson")); !ok)
    return fail(ok.error());
  return OJson(nullptr);
}

// Keeps the order of `records`; an empty list gives an empty JSON array.
OJson records_to_json(const std::vector<ProjectRecord>& records) {
  OJson out = OJson::array();
  for (const auto& r : records) out.push_back(project_record_to_json(r));
  return out;
}

Result<OJson> get_projects_cmd(App& app, const Args&) { return records_to_json(get_projects(app)); }

// Validator for the "projects" argument in the table: the parse error text, or nothing when the
// records parse. The parsed records are discarded here.
std::optional<std::string> check_project_records(const Json& value) {
  auto records = parse_project_records(value);
  if (!records) return records.error();
  return std::nullopt;
}

// The records are parsed again, because the validator keeps only whether they parsed.
Result<OJson> save_projects_cmd(App& app, const Args& args) {
  auto records = parse_project_records(args.value("projects"));
  if (!records) return fail(records.error());
  if (auto ok = save_projects(app, *records); !ok) return fail(ok.error());
  return OJson(nullptr);
}

// An empty list comes back when `dir` cannot be canonicalized; the call fails only when the folder
// lies outside the roots.
Result<OJson> discover_workspace_projects_cmd(App& app, const Args& args) {
  auto names = discover_workspace_projects(args.string("dir"), resolve_workspace_roots(app));
  if (!names) return fail(names.error());
  return OJson(*names);
}

// Fails when `dir` cannot be canonicalized, lies outside the roots or cannot be opened.
Result<OJson> list_dir_files_cmd(App& app, const Args& args) {
  auto names = list_dir_files(args.string("dir"), resolve_workspace_roots(app));
  if (!names) return fail(names.error());
  return OJson(*names);
}

// The answer is the number of bytes freed, as a JSON number.
Result<OJson> delete_paths_cmd(App& app, const Args& args) {
  auto total = delete_paths(args.strings("paths"), resolve_workspace_roots(app));
  if (!total) return fail(total.error());
  return OJson(*total);
}

// Missing folders count as done; a link, a root itself or a folder outside the roots is refused.
Result<OJson> delete_directory_cmd(App& app, const Args& args) {
  if (auto ok = delete_directory(args.string("path"), resolve_workspace_roots(app)); !ok) return fail(ok.error());
  return OJson(nullptr);
}

// The roots are resolved once and used for the whole copy.
Result<OJson> copy_file_cmd(App& app, const Args& args) {
  const auto roots = resolve_workspace_roots(app);
  auto copied = copy_file(args.string("sourcePath"), args.string("outputDir"), args.string("fileId"),
                          args.string("extension"), roots);
  if (!copied) return fail(copied.error());
  return copy_file_result_to_json(*copied);
}

// Validator for the "files" argument, built like check_project_records: the parse error text or
// nothing.
std::optional<std::string> check_workspace_files(const Json& value) {
  auto files = parse_workspace_files(value);
  if (!files) return files.error();
  return std::nullopt;
}

// Parsed a second time for the same reason as in save_projects_cmd.
Result<OJson> write_workspace_files_cmd(App& app, const Args& args) {
  auto files = parse_workspace_files(args.value("files"));
  if (!files) return fail(files.error());
  if (auto ok = write_workspace_files(*files, resolve_workspace_roots(app)); !ok) return fail(ok.error());
  return OJson(nullptr);
}

// No roots are checked before this read, and nothing read comes back as null.
Result<OJson> read_workspace_file_cmd(App&, const Args& args) {
  return optional_text(read_workspace_file(args.string("path")));
}

// A failure passes on only the error text; a success is converted by file_metadata_to_json.
Result<OJson> get_file_metadata_cmd(App&, const Args& args) {
  auto metadata = get_file_metadata(args.string("path"));
  if (!metadata) return fail(metadata.error());
  return file_metadata_to_json(*metadata);
}

// Nothing from pick_folder becomes null.
Result<OJson> pick_folder_cmd(App& app, const Args&) { return optional_text(pick_folder(app)); }

// The dialog's result is turned into JSON directly, with no failure path.
Result<OJson> open_file_dialog_cmd(App& app, const Args&) { return OJson(open_file_dialog(app)); }

// An Async command: only a failure of open_work_dir reaches the page, as its error text.
Result<OJson> open_work_dir_cmd(App& app, const Args& args) {
  if (auto ok = open_work_dir(app, args.string("path")); !ok) return fail(ok.error());
  return OJson(nullptr);
}

}  // namespace

// Each entry gives the command name, its mode, its argument specs, a join handler and the
// function. Every Blocking entry has join::answer with the same value the command returns for
// nothing (null or an empty array), or join::reject, some with a "Task join error" format. Sync
// and Async entries have nullptr there.
CommandTable storage_commands() {
  return {
      {"get_default_workspace_dir", Mode::Sync, {}, nullptr, get_default_workspace_dir_cmd},
      {"read_workspace_manifest", Mode::Blocking, {{"dir", ArgKind::String}}, join::answer(nullptr),
       read_workspace_manifest_cmd},
      {"write_workspace_manifest",
       Mode::Blocking,
       {{"dir", ArgKind::String}, {"manifestJson", ArgKind::String}},
       join::reject(),
       write_workspace_manifest_cmd},
      {"read_project_manifest", Mode::Blocking, {{"dir", ArgKind::String}}, join::answer(nullptr),
       read_project_manifest_cmd},
      {"write_project_manifest",
       Mode::Blocking,
       {{"dir", ArgKind::String}, {"manifestJson", ArgKind::String}},
       join::reject(),
       write_project_manifest_cmd},
      {"get_projects", Mode::Blocking, {}, join::answer(OJson::array()), get_projects_cmd},
      {"save_projects",
       Mode::Blocking,
       {{"projects", ArgKind::Array, false, check_project_records}},
       join::reject(),
       save_projects_cmd},
      {"discover_workspace_projects", Mode::Blocking, {{"dir", ArgKind::String}}, join::reject(),
       discover_workspace_projects_cmd},
      {"list_dir_files", Mode::Blocking, {{"dir", ArgKind::String}}, join::reject("Task join error: {}"),
       list_dir_files_cmd},
      {"delete_paths", Mode::Blocking, {{"paths", ArgKind::StringArray}}, join::reject("Task join error: {}"),
       delete_paths_cmd},
      {"delete_directory", Mode::Blocking, {{"path", ArgKind::String}}, join::reject("Task join error: {}"),
       delete_directory_cmd},
      {"write_workspace_files",
       Mode::Blocking,
       {{"files", ArgKind::Array, false, check_workspace_files}},
       join::reject("Task join error: {}"),
       write_workspace_files_cmd},
      {"read_workspace_file", Mode::Blocking, {{"path", ArgKind::String}}, join::answer(nullptr),
       read_workspace_file_cmd},
      {"copy_file",
       Mode::Blocking,
       {{"sourcePath", ArgKind::String},
        {"outputDir", ArgKind::String},
        {"fileId", ArgKind::String},
        {"extension", ArgKind::String}},
       join::reject("Task join error: {}"),
       copy_file_cmd},
      {"get_file_metadata", Mode::Sync, {{"path", ArgKind::String}}, nullptr, get_file_metadata_cmd},
      {"pick_folder", Mode::Blocking, {}, join::answer(nullptr), pick_folder_cmd},
      {"open_file_dialog", Mode::Blocking, {}, join::answer(OJson::array()), open_file_dialog_cmd},
      {"open_work_dir", Mode::Async, {{"path", ArgKind::String}}, nullptr, open_work_dir_cmd},
  };
}

}  // namespace arvelle
