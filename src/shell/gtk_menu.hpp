// The application menu as a GTK menu bar with its accelerators.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/menu.hpp"
#include "core/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;

namespace arvelle {

struct Accelerator {
  unsigned key = 0;        // GDK key value
  unsigned modifiers = 0;  // GdkModifierType bits
};

// "CmdOrCtrl+Alt+I" -> Ctrl+Alt+i; nothing for a text it cannot read.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// Builds the menu bar for `menu`. Action items call `on_action` with their
// id; the predefined Edit items run the editing command on `page`.
Result<GtkWidget*> build_menu_bar(const std::vector<Submenu>& menu, GtkAccelGroup* accelerators,
                                  WebKitWebView* page, std::function<void(const std::string&)> on_action);

}  // namespace arvelle
