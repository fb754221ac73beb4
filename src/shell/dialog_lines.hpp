// How the headless bridge puts a dialog to its client: one {"dialog": ...}
// line, answered by {"dialogAnswer": {"id": n, "paths": [...] | null}}.
//
//   pickers:  {"id", "kind": "folder"|"files", "title", "filters", "start"}
//   message:  {"id", "kind": "message", "title", "text", "level": "info"|"warning"|"error", "button"}
//   open:     {"id", "kind": "open", "title", "folders", "multiple", "filters", "start"}
//   save:     {"id", "kind": "save", "title", "filters", "start", "name"}
//
// "start", "button" and "name" are null when not given; a message box is
// closed by any answer.
#pragma once

#include "core/json.hpp"
#include "core/platform.hpp"

namespace arvelle {

OJson dialog_line(long id, const DialogRequest& request);

}  // namespace arvelle
