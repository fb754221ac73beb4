/*
 * Builds a GTK menu bar from the application's submenus and parses accelerator texts. Action items
 * call one callback, shared by all of them, with their id, and may carry an accelerator read by
 * parse_accelerator. The predefined editing items run the matching WebKit editing command on the
 * page instead.
 */
#include "shell/gtk_menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <memory>

namespace arvelle {
namespace {

using ActionFn = std::function<void(const std::string&)>;

// The data of one action entry's activate handler, freed by the handler's destroy notify; the
// shared_ptr keeps the callback alive while any entry still holds it.
struct ActionItem {
  std::string id;
  std::shared_ptr<ActionFn> on_action;
};

const char* editing_command(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuItem::Kind::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case MenuItem::Kind::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case MenuItem::Kind::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case MenuItem::Kind::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuItem::Kind::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    // Other kinds get null, and their activate handler then does nothing.
    default: return nullptr;
  }
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  while (!text.empty()) {
    // The search starts at 1, so a leading '+' stays in the part as a key name: "Ctrl++" splits
    // into "Ctrl" and "+".
    const auto plus = text.find('+', 1);
    const std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    std::string lower(part);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control") {
      acc.modifiers |= GDK_CONTROL_MASK;
    } else if (lower == "alt" || lower == "option") {
      acc.modifiers |= GDK_MOD1_MASK;
    } else if (lower == "shift") {
      acc.modifiers |= GDK_SHIFT_MASK;
    } else if (!text.empty() || acc.key != 0) {
      return std::nullopt;  // a key that is not last, or a second key
    } else {
      // A single character is looked up in lower case ("I" becomes "i"); a longer name such as
      // "F5" is looked up as written.
      const unsigned key = gdk_keyval_from_name(lower.size() == 1 ? lower.c_str() : std::string(part).c_str());
      if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
      acc.key = key;
    }
  }
  // Modifiers without a key, such as "Ctrl+Shift", or an empty text give nothing.
  if (acc.key == 0) return std::nullopt;
  return acc;
}

Result<GtkWidget*> build_menu_bar(const std::vector<Submenu>& menu, GtkAccelGroup* accelerators,
                                  WebKitWebView* page, ActionFn on_action) {
  auto shared_action = std::make_shared<ActionFn>(std::move(on_action));
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accelerators);
    for (const auto& item : sub.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      if (item.kind == MenuItem::Kind::Action) {
        auto* action = new ActionItem{item.id, shared_action};
        g_signal_connect_data(
            entry, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* a = static_cast<ActionItem*>(data);
              (*a->on_action)(a->id);
            }),
            action, [](gpointer data, GClosure*) { delete static_cast<ActionItem*>(data); }, GConnectFlags(0));
        if (!item.accelerator.empty()) {
          auto acc = parse_accelerator(item.accelerator);
          if (!acc) {
            // Destroying the bar takes every entry built so far with it, and their handlers free
            // their ActionItems.
            gtk_widget_destroy(bar);
            return fail("The menu accelerator cannot be read: " + item.accelerator);
          }
          gtk_widget_add_accelerator(entry, "activate", accelerators, acc->key, GdkModifierType(acc->modifiers),
                                     GTK_ACCEL_VISIBLE);
        }
      } else {
        // The command name rides on the widget, so the handler's data can be the page.
        g_object_set_data(G_OBJECT(entry), "arvelle-editing-command", const_cast<char*>(editing_command(item.kind)));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer view) {
                           const char* command = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(self), "arvelle-editing-command"));
                           if (command) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
                         }),
                         page);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace arvelle
