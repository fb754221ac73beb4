#include "shell/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <iostream>
#include <memory>

#include "shell/gtk_main_thread.hpp"

namespace arvelle {
namespace {

constexpr const char* kMainThreadPicker =
    "Warning: a dialog was asked for on the main thread, where it cannot be waited for; answered as cancelled";

using Answer = std::optional<std::vector<std::string>>;

struct PendingDialog {
  std::promise<Answer> answer;
  bool answered = false;

  void give(Answer value) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(value));
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  Answer paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      GFile* file = G_FILE(it->data);
      if (char* path = g_file_get_path(file)) {
        paths->push_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  pending->give(std::move(paths));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A message box has nothing to answer but that it was closed.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  static_cast<PendingDialog*>(data)->give(std::nullopt);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

std::string case_insensitive_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Glob characters of an extension stand for themselves.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

namespace {

// Whether a break before `c` keeps what is drawn as one character whole: a
// mark stays with its letter, a joiner, a skin tone, half of a flag and the
// later jamo of a Hangul syllable with what they follow.
bool may_break_before(gunichar c) {
  if (g_unichar_ismark(c)) return false;
  switch (g_unichar_break_type(c)) {
    case G_UNICODE_BREAK_COMBINING_MARK:
    case G_UNICODE_BREAK_ZERO_WIDTH_JOINER:
    case G_UNICODE_BREAK_EMOJI_MODIFIER:
    case G_UNICODE_BREAK_REGIONAL_INDICATOR:
    case G_UNICODE_BREAK_HANGUL_V_JAMO:
    case G_UNICODE_BREAK_HANGUL_T_JAMO:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string with_breaks_in_long_words(std::string_view text, std::size_t run) {
  constexpr gunichar kZeroWidthSpace = 0x200B, kZeroWidthJoiner = 0x200D;
  std::string out;
  out.reserve(text.size());
  std::size_t in_run = 0;
  gunichar previous = 0;
  for (std::size_t i = 0; i < text.size();) {
    const gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // Not UTF-8: passed on as it is, one byte.
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(g_utf8_next_char(text.data() + i) - (text.data() + i));
    if (g_unichar_isspace(c) || c == kZeroWidthSpace) {
      in_run = 0;
    } else if (in_run >= run && may_break_before(c) && previous != kZeroWidthJoiner) {
      out.append("\u200B");
      in_run = 0;
    }
    if (!g_unichar_isspace(c) && c != kZeroWidthSpace) ++in_run;
    out.append(text.substr(i, length));
    previous = c;
    i += length;
  }
  return out;
}

GtkFileFilter* make_file_filter(const DialogFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, case_insensitive_pattern(ext).c_str());
  return f;
}

namespace {

GtkWidget* new_chooser(const DialogRequest& request, GtkWindow* parent) {
  using Kind = DialogRequest::Kind;
  const bool folders = request.kind == Kind::Folder || (request.kind == Kind::Open && request.folders);
  const bool save = request.kind == Kind::Save;
  const GtkFileChooserAction action = save      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = save ? "_Save" : folders ? "_Select" : "_Open";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.empty() ? nullptr : request.title.c_str(), parent,
                                                  action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const bool multiple = request.kind == Kind::Files || (request.kind == Kind::Open && request.multiple);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : request.filters) gtk_file_chooser_add_filter(chooser, make_file_filter(filter));
  if (request.start) gtk_file_chooser_set_current_folder(chooser, request.start->c_str());
  if (save && request.name) gtk_file_chooser_set_current_name(chooser, request.name->c_str());
  return dialog;
}

GtkWidget* new_message_box(const DialogRequest& request, GtkWindow* parent) {
  using Level = DialogRequest::Level;
  const GtkMessageType type = request.level == Level::Error     ? GTK_MESSAGE_ERROR
                              : request.level == Level::Warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
  // The text is shown as it is: "%s" keeps it from being read as a format.
  // The box wraps it at its width; a word longer than a line is given
  // places to break, else the box would be as wide as the word, wider than
  // any screen and than GDK makes a window.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             with_breaks_in_long_words(request.text).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.button ? request.button->c_str() : "_OK", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  return dialog;
}

}  // namespace

std::optional<std::vector<std::string>> GtkDialogs::show(const DialogRequest& request) {
  if (on_main_thread()) {
    std::cerr << kMainThreadPicker << std::endl;
    return std::nullopt;
  }
  auto pending = std::make_shared<PendingDialog>();
  std::future<Answer> answer = pending->answer.get_future();
  shell_.post([this, pending, request] {
    if (closed_) return pending->give(std::nullopt);
    const bool message = request.kind == DialogRequest::Kind::Message;
    GtkWidget* dialog = message ? new_message_box(request, parent_) : new_chooser(request, parent_);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // A modal dialog takes the keys from its parent: its shortcuts are
    // given to the dialog, so that Quit is at hand while it is open.
    if (parent_)
      for (GSList* it = gtk_accel_groups_from_object(G_OBJECT(parent_)); it; it = it->next)
        gtk_window_add_accel_group(GTK_WINDOW(dialog), GTK_ACCEL_GROUP(it->data));
    open_.push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* closed, gpointer self) {
                       std::erase(static_cast<GtkDialogs*>(self)->open_, closed);
                     }),
                     this);
    // The dialog owns one reference to the channel until it answers.
    auto* holder = new std::shared_ptr<PendingDialog>(pending);
    g_signal_connect(dialog, "response", G_CALLBACK(message ? on_message_response : on_response), holder->get());
    g_object_set_data_full(G_OBJECT(dialog), "arvelle-pending", holder, [](gpointer data) {
      auto* p = static_cast<std::shared_ptr<PendingDialog>*>(data);
      (*p)->give(std::nullopt);  // destroyed without an answer: cancelled
      delete p;
    });
    gtk_widget_show(dialog);
  });
  return answer.get();
}

void GtkDialogs::cancel_all() {
  closed_ = true;
  // Destroyed without an answer, each one answers as cancelled.
  for (GtkWidget* dialog : std::vector<GtkWidget*>(open_)) gtk_widget_destroy(dialog);
}

}  // namespace arvelle
