// The application menu and what its items do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace arvelle {

class App;

struct MenuItem {
  enum class Kind { Action, Separator, Undo, Redo, Cut, Copy, Paste, SelectAll };
  Kind kind = Kind::Action;
  std::string id;           // actions only
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+Q"; empty when none
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// Three submenus: "Arvelle", "Edit", "View".
const std::vector<Submenu>& application_menu();

// Called on the main thread with the id of an activated item.
void handle_menu_event(App& app, std::string_view id);

}  // namespace arvelle
