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
  if (request.kind == Kind::Save) dialog["name"] = optional_text(request.name);
  return OJson{{"dialog", dialog}};
}

}  // namespace arvelle
