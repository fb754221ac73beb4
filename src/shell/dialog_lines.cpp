/*
 * Turns a dialog request into the JSON line sent to the client, and checks the client's answer
 * against what that dialog allows. dialog_line builds the object kind by kind, AnswerForm::of
 * decides whether more than one path may come back, and answer_paths applies that form to the
 * answer's paths, moving the strings out of the JSON it is given.
 */
#include "shell/dialog_lines.hpp"

namespace arvelle {
namespace {

const char* kind_name(DialogRequest::Kind kind) {
  switch (kind) {
    case DialogRequest::Kind::Folder: return "folder";
    case DialogRequest::Kind::Files: return "files";
    case DialogRequest::Kind::Message: return "message";
    case DialogRequest::Kind::Open: return "open";
    case DialogRequest::Kind::Save: return "save";
  }
  // Each enumerator returns in the switch, so this is reached only for a value no case names.
  return "folder";
}

const char* level_name(DialogRequest::Level level) {
  switch (level) {
    case DialogRequest::Level::Info: return "info";
    case DialogRequest::Level::Warning: return "warning";
    case DialogRequest::Level::Error: return "error";
  }
  return "info";
}

OJson optional_text(const std::optional<std::string>& text) { return text ? OJson(*text) : OJson(nullptr); }

}  // namespace

OJson dialog_line(long id, const DialogRequest& request) {
  using Kind = DialogRequest::Kind;
  OJson dialog = OJson::object();
  dialog["id"] = id;
  dialog["kind"] = kind_name(request.kind);
  dialog["title"] = request.title;
  if (request.kind == Kind::Message) {
    dialog["text"] = request.text;
    dialog["level"] = level_name(request.level);
    dialog["button"] = optional_text(request.button);
    // A message returns early, so its line carries no filters and no start.
    return OJson{{"dialog", dialog}};
  }
  if (request.kind == Kind::Open) {
    dialog["folders"] = request.folders;
    dialog["multiple"] = request.multiple;
  }
  OJson filters = OJson::array();
  for (const auto& f : request.filters) filters.push_back(OJson{{"name", f.name}, {"extensions", f.extensions}});
  dialog["filters"] = filters;
  dialog["start"] = optional_text(request.start);
  // Only a save dialog carries "name"; pickers and open lines have no such key.
  if (request.kind == Kind::Save) dialog["name"] = optional_text(request.name);
  return OJson{{"dialog", dialog}};
}

AnswerForm AnswerForm::of(const DialogRequest& request) {
  using Kind = DialogRequest::Kind;
  // A message is counted as many, so any array of strings is accepted for it.
  return {request.kind == Kind::Files || request.kind == Kind::Message ||
          (request.kind == Kind::Open && request.multiple)};
}

Result<std::optional<std::vector<std::string>>> answer_paths(AnswerForm form, Json* paths) {
  // An answer that leaves out "paths" and one that gives null both count as cancelled.
  if (!paths || paths->is_null()) return std::nullopt;
  if (!paths->is_array()) return fail("`paths` must be an array of strings or null");
  // Every element is checked before any is moved, so a refused answer leaves the JSON as it was.
  for (const auto& path : *paths)
    if (!path.is_string()) return fail("`paths` must be an array of strings or null");
  if (!form.many && paths->size() > 1) return fail("this dialog is answered by one path or null");
  std::vector<std::string> out;
  out.reserve(paths->size());
  // The strings are moved out, leaving the caller's JSON elements emptied.
  for (auto& path : *paths) out.push_back(std::move(path.get_ref<std::string&>()));
  return out;
}

}  // namespace arvelle
