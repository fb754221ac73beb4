// How the headless bridge puts a dialog to its client: one {"dialog": ...}
// line, answered by {"dialogAnswer": {"id": n, "paths": [...] | null}}.
//
//   pickers:  {"id", "kind": "folder"|"files", "title", "filters", "start"}
//   message:  {"id", "kind": "message", "title", "text", "level": "info"|"warning"|"error", "button"}
//   open:     {"id", "kind": "open", "title", "folders", "multiple", "filters", "start"}
//   save:     {"id", "kind": "save", "title", "filters", "start", "name"}
//
// "start", "button" and "name" are null when not given.
//
// "paths" null (or left out) cancels; else it is an array of strings: at
// most one for a dialog that gives one path (folder, save, open without
// "multiple"), any number for files and for open with "multiple". A message
// box is closed by any answer of that form. An answer of another form is
// refused and the dialog stays open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/platform.hpp"
#include "core/result.hpp"

namespace arvelle {

OJson dialog_line(long id, const DialogRequest& request);

// What an answer may carry for a dialog.
struct AnswerForm {
  bool many = false;  // more than one path
  static AnswerForm of(const DialogRequest& request);
};

// The paths of an answer (nothing: cancelled), taken out of `paths` (null
// when the answer has none), or why the answer does not fit the dialog.
Result<std::optional<std::vector<std::string>>> answer_paths(AnswerForm form, Json* paths);

}  // namespace arvelle
