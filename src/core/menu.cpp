/*
 * Holds the menu description in a function-local static that is built on the first call and shared
 * afterwards, and dispatches activated items by id. Only Action items carry an id; the standard
 * Edit items have empty ids. handle_menu_event matches just "reload", "toggle_devtools" and
 * "quit", and ignores any other id, as it does when there is no "main" window.
 */
#include "core/menu.hpp"

#include "core/app.hpp"
#include "core/registries.hpp"

namespace arvelle {

const std::vector<Submenu>& application_menu() {
  using K = MenuItem::Kind;
  static const std::vector<Submenu> menu{
      {"Arvelle", {{K::Action, "quit", "Quit Arvelle", "CmdOrCtrl+Q"}}},
      {"Edit",
       {{K::Undo, "", "Undo", ""},
        {K::Redo, "", "Redo", ""},
        {K::Separator, "", "", ""},
        {K::Cut, "", "Cut", ""},
        {K::Copy, "", "Copy", ""},
        {K::Paste, "", "Paste", ""},
        {K::Separator, "", "", ""},
        {K::SelectAll, "", "Select All", ""}}},
      {"View",
       {{K::Action, "reload", "Reload", "CmdOrCtrl+R"},
        {K::Separator, "", "", ""},
        {K::Action, "toggle_devtools", "Toggle DevTools", "CmdOrCtrl+Alt+I"}}},
  };
  return menu;
}

void handle_menu_event(App& app, std::string_view id) {
  if (id == "reload") {
    if (Window* w = app.shell().window("main")) w->eval_script("window.location.reload()");
  } else if (id == "toggle_devtools") {
    if (Window* w = app.shell().window("main")) {
      // When the window cannot tell whether devtools are open, they are taken as closed, so the
      // toggle opens them.
      if (w->devtools_open().value_or(false))
        w->close_devtools();
      else
        w->open_devtools();
    }
  } else if (id == "quit") {
    quit_application(app);
  }
}

}  // namespace arvelle
