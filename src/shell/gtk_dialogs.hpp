// The native dialogs on the GTK file chooser and message box. A worker
// thread asks, the dialog is shown on the main thread, modal and parented
// to the window, and its answer comes back over a one-shot channel to the
// waiting thread.
#pragma once

#include <string>
#include <vector>

#include "core/platform.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileFilter GtkFileFilter;

namespace arvelle {

// "*.[mM][pP]4": GTK 3 patterns are case-sensitive, the pickers are not.
std::string case_insensitive_pattern(std::string_view extension);

// The text of a message box with a zero-width space (U+200B) after each
// `run` characters of a run without white space, so that the box can wrap
// a long word as it wraps words. GTK could break such a word itself
// (PANGO_WRAP_WORD_CHAR), but takes seconds a line for it; shorter words,
// marks on their letters and joined characters stay as they are.
std::string with_breaks_in_long_words(std::string_view text, std::size_t run = 40);

// A GTK filter from one of the request's filters.
GtkFileFilter* make_file_filter(const DialogFilter& filter);

class GtkDialogs : public Dialogs {
 public:
  // `post` runs a task on the main thread; `parent` is the window the
  // dialogs belong to (may be null). The parent's accelerators (the menu's
  // Quit among them) work from its dialogs too.
  GtkDialogs(Shell& shell, GtkWindow* parent) : shell_(shell), parent_(parent) {}
  std::optional<std::vector<std::string>> show(const DialogRequest& request) override;
  void cancel_all() override;

 private:
  Shell& shell_;
  GtkWindow* parent_;
  // Main thread only.
  std::vector<GtkWidget*> open_;
  bool closed_ = false;
};

}  // namespace arvelle
