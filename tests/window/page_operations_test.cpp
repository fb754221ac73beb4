// The platform operations the page is granted, called by the page of the
// real window: its dialogs (shown, inspected and answered here), the
// application's information and folders, file reading within the user's
// folders, revealing an item in its folder, and the window operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "file_manager_standin.hpp"
#include "shell/xdg_opener.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Quotes a path as a JSON string, which is also a JavaScript string literal, so any path can be
// spliced into page script; for example /h/a "b" becomes "/h/a \"b\"".
std::string q(const fs::path& p) { return json(p.string()).dump(); }

// A path below `folder` of `bytes` bytes: "a/a/a/.../f", as a page could
// build one with String.repeat.
std::string path_of_length(const fs::path& folder, size_t bytes) {
  // Builds the path up from the folder and a slash, adds "a/" while more than two bytes remain,
  // then pads with 'f' to the exact length. For example, folder "/h" and 10 bytes give "/h/" (3),
  // then "/h/a/a/a/" (9), then one 'f': "/h/a/a/a/f". The last component is always "f" or "ff".
  // `bytes` must exceed the folder's length, or the subtraction below wraps.
  std::string path = folder.string() + "/";
  while (path.size() + 2 < bytes) path += "a/";
  // Fills the one or two bytes the loop left, so the result is exactly `bytes` long.
  path.append(bytes - path.size(), 'f');
  return path;
}
// Well past what the system opens (PATH_MAX, 4096 bytes).
std::string too_long_below(const fs::path& folder) { return path_of_length(folder, 60000); }
// What the refusal of such a path says: it names the path's beginning.
std::string too_long_complaint(const std::string& path) {
  // Mirrors the refusal text byte for byte: the first 256 bytes of the path, a horizontal
  // ellipsis, then the full length in bytes. For a 4097-byte path this ends in "… (4097 bytes)".
  return "a path is at most 4096 bytes: " + path.substr(0, 256) + "\u2026 (" + std::to_string(path.size()) + " bytes)";
}

// Fixture for calls made by the page of the real window. It runs script through page_call and
// finds the GTK dialogs those calls open, so a test can inspect and answer a dialog while its
// promise is still pending.
class PageOperationsTest : public WindowTest {
 protected:
  // Starts a call in the page without waiting for its promise.
  void start_call(const std::string& expression) {
    // The promise is not awaited here: a dialog call only settles once the test answers the
    // dialog. Its outcome is stored in window.answer as {value} or {error}, and undefined becomes
    // null. This keeps "not answered yet" (answer undefined) apart from "answered with nothing"
    // ({value: null}). The script itself returns true at once.
    auto started = page_call(view(), "window.answer = undefined; (" + expression +
                                         ").then((v) => { window.answer = { value: v === undefined ? null : v }; },"
                                         " (e) => { window.answer = { error: String(e) }; }); return true;");
    ASSERT_EQ(started, json({{"value", true}})) << expression;
  }
  // True once the promise started by start_call has settled either way.
  bool answered() { return page_call(view(), "return window.answer !== undefined;")["value"] == true; }
  json wait_answer() {
    // On timeout it answers with an error object that matches no expected value, so the test fails
    // instead of hanging.
    if (!pump_until([&] { return answered(); })) return {{"error", "no answer"}};
    return page_call(view(), "return window.answer;")["value"];
  }
  // Awaits the call inside the page; page_call answers {"value": ...} on success or {"error": ...}
  // with the rejection text.
  json call(const std::string& expression) { return page_call(view(), "return await " + expression + ";"); }

  // The visible dialog of this type, once it is shown.
  GtkWidget* dialog_of_type(GType type, bool wait = true) {
    // The last visible toplevel of `type` wins. With wait set, the scan repeats until one shows;
    // without it, a single scan is made, which is how tests assert that no dialog appeared.
    GtkWidget* found = nullptr;
    auto look = [&] {
      // Dispatches every pending event without blocking, so a dialog the page has just asked for
      // is realised and visible before the toplevels are scanned.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it; it = it->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
          found = GTK_WIDGET(it->data);
      // Frees only the list; the windows in it are not referenced by it and stay alive.
      g_list_free(windows);
      return found != nullptr;
    };
    if (wait)
      pump_until(look);
    else
      look();
    return found;
  }

  // Each dialog must be transient for the shell's window and modal, so it stays above the window
  // and blocks input to it.
  void expect_parented_and_modal(GtkWidget* dialog) {
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shell().gtk_window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  }

  // The chooser sets its folder asynchronously, so callers poll this until it matches. A chooser
  // with no folder yet gives an empty string.
  static std::string current_folder(GtkFileChooser* chooser) {
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    std::string out = folder ? folder : "";
    g_free(folder);
    return out;
  }

  // Gives the names in the order the filters were added, which for these dialogs is the order the
  // page listed them. Only the list is freed; the filters stay with the chooser.
  static std::vector<std::string> filter_names(GtkFileChooser* chooser) {
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* it = filters; it; it = it->next) names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
    g_slist_free(filters);
    return names;
  }
};

// The label of every button of a dialog, in order.
std::vector<std::string> button_labels(GtkWidget* dialog) {
  // Only the buttons in the action area count, in container order, so an extra or missing button
  // changes the result.
  std::vector<std::string> labels;
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* it = children; it; it = it->next)
    if (GTK_IS_BUTTON(it->data)) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(it->data)));
  g_list_free(children);
  return labels;
}

// Each case pairs a page call with the message type, title, text and single button it must
// produce. Both accepting and closing the box resolve the promise with null. The text holds
// printf-style and markup characters to show they are displayed literally.
TEST_F(PageOperationsTest, MessageBoxShowsTextTitleAndKindAndAnswersWhenClosed) {
  start_shell();
  wait_page_ready();
  struct Case {
    std::string call;
    GtkMessageType type;
    std::string title, text, button;
    int response;
  };
  const std::vector<Case> cases{
      {"arvelle.dialog.message('Saved %s and %d.', { title: 'Export', kind: 'info' })", GTK_MESSAGE_INFO, "Export",
       "Saved %s and %d.", "_OK", GTK_RESPONSE_ACCEPT},
      {"arvelle.dialog.message('Low on space', { kind: 'warning', okLabel: 'Understood' })", GTK_MESSAGE_WARNING, "",
       "Low on space", "Understood", GTK_RESPONSE_ACCEPT},
      {"arvelle.dialog.message('<b>Failed</b>', { title: 'Error', kind: 'error' })", GTK_MESSAGE_ERROR, "Error",
       "<b>Failed</b>", "_OK", GTK_RESPONSE_DELETE_EVENT},
      {"arvelle.dialog.message('Plain')", GTK_MESSAGE_INFO, "", "Plain", "_OK", GTK_RESPONSE_DELETE_EVENT},
  };
  for (const auto& c : cases) {
    start_call(c.call);
    GtkWidget* box = dialog_of_type(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(box, nullptr) << c.call;
    expect_parented_and_modal(box);
    GtkMessageType type;
    char* text = nullptr;
    // Starts TRUE, so the check that markup is off passes only if the box itself reports false.
    gboolean markup = TRUE;
    g_object_get(box, "message-type", &type, "text", &text, "use-markup", &markup, nullptr);
    EXPECT_EQ(type, c.type) << c.call;
    // The text property may come back null; it is compared as empty.
    EXPECT_EQ(std::string(text ? text : ""), c.text) << c.call;
    EXPECT_FALSE(markup) << c.call;
    g_free(text);
    const char* title = gtk_window_get_title(GTK_WINDOW(box));
    EXPECT_EQ(std::string(title ? title : ""), c.title) << c.call;
    EXPECT_EQ(button_labels(box), std::vector<std::string>{c.button}) << c.call;
    // The promise waits for the user.
    EXPECT_FALSE(answered()) << c.call;
    // Emits the response as a click or a close would, which is what the page's promise waits on.
    gtk_dialog_response(GTK_DIALOG(box), c.response);
    EXPECT_EQ(wait_answer(), json({{"value", nullptr}})) << c.call;
    // Checked once without waiting: the box must already be gone when the answer arrives.
    EXPECT_EQ(dialog_of_type(GTK_TYPE_MESSAGE_DIALOG, false), nullptr) << c.call;
  }
}

// Covers a multiple choice with filters, a single file, a folder, and cancelling or closing a
// single or multiple open dialog.
TEST_F(PageOperationsTest, OpenDialogAnswersOneOrManyFilesOrAFolderAndNothingWhenCancelled) {
  start_shell();
  wait_page_ready();
  // a.MP4 has an upper-case extension while the filter lists 'mp4'. The test expects it to pass
  // the filter along with b.wav, while c.txt does not.
  const fs::path media = home_->home() / "media";
  write_file(media / "a.MP4", "a");
  write_file(media / "b.wav", "b");
  write_file(media / "c.txt", "c");
  const fs::path folders = home_->home() / "folders";
  fs::create_directories(folders / "sub");

  // Many files, with filters, in the start folder.
  start_call("arvelle.dialog.open({ title: 'Pick media', multiple: true, folder: " + q(media) +
             ", filters: [{ name: 'Media', extensions: ['mp4', 'wav'] }, { name: 'Audio', extensions: ['wav'] }] })");
  auto* chooser = GTK_FILE_CHOOSER(dialog_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG));
  ASSERT_NE(chooser, nullptr);
  expect_parented_and_modal(GTK_WIDGET(chooser));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Pick media");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_EQ(filter_names(chooser), (std::vector<std::string>{"Media", "Audio"}));
  // The start folder is applied asynchronously, so the test waits for it before selecting.
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == media.string(); }));
  // Counts the chooser's selected files and frees the list of names and each name.
  auto selected = [&] {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    const guint n = g_slist_length(files);
    g_slist_free_full(files, g_free);
    return n;
  };
  // Everything the first filter shows: c.txt is not among it.
  ASSERT_TRUE(pump_until([&] {
    // Selected again on every poll because the folder's listing loads asynchronously, and a
    // select-all made before it loads selects nothing.
    gtk_file_chooser_select_all(chooser);
    return selected() == 2;
  })) << selected();
  EXPECT_FALSE(answered());
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  auto many = wait_answer();
  ASSERT_TRUE(many["value"].is_array()) << many.dump();
  std::vector<std::string> picked = many["value"].get<std::vector<std::string>>();
  // The chooser's order is not fixed, so both lists are compared sorted.
  std::sort(picked.begin(), picked.end());
  EXPECT_EQ(picked, (std::vector<std::string>{(media / "a.MP4").string(), (media / "b.wav").string()}));

  // One file: the path itself.
  start_call("arvelle.dialog.open({ folder: " + q(media) + " })");
  chooser = GTK_FILE_CHOOSER(dialog_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG));
  ASSERT_NE(chooser, nullptr);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_TRUE(filter_names(chooser).empty());
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == media.string(); }));
  // Selecting by name also completes only once the folder is listed, hence the poll below.
  gtk_file_chooser_select_filename(chooser, (media / "b.wav").c_str());
  ASSERT_TRUE(pump_until([&] {
    char* file = gtk_file_chooser_get_filename(chooser);
    const bool selected = file != nullptr;
    g_free(file);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(wait_answer(), json({{"value", (media / "b.wav").string()}}));

  // A folder: the one shown when nothing else is chosen.
  start_call("arvelle.dialog.open({ directory: true, folder: " + q(folders / "sub") + " })");
  chooser = GTK_FILE_CHOOSER(dialog_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG));
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == (folders / "sub").string(); }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(wait_answer(), json({{"value", (folders / "sub").string()}}));

  // Cancelled or closed: nothing, for one and for many.
  for (const std::string options : {"{}", "{ multiple: true }"}) {
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
      start_call("arvelle.dialog.open(" + options + ")");
      chooser = GTK_FILE_CHOOSER(dialog_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG));
      ASSERT_NE(chooser, nullptr);
      gtk_dialog_response(GTK_DIALOG(chooser), response);
      EXPECT_EQ(wait_answer(), json({{"value", nullptr}})) << options << " " << response;
    }
  }
}

// The save dialog must carry the title, filters, proposed name and start folder. It must confirm
// before overwriting, and its answer must join folder and name.
TEST_F(PageOperationsTest, SaveDialogProposesNameAndFolderAndAnswersThePath) {
  start_shell();
  wait_page_ready();
  const fs::path out = home_->home() / "exports";
  fs::create_directories(out);
  start_call("arvelle.dialog.save({ title: 'Export notes', folder: " + q(out) +
             ", name: 'notes.srt', filters: [{ name: 'Subtitles', extensions: ['srt', 'vtt'] }] })");
  auto* chooser = GTK_FILE_CHOOSER(dialog_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG));
  ASSERT_NE(chooser, nullptr);
  expect_parented_and_modal(GTK_WIDGET(chooser));
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  EXPECT_EQ(filter_names(chooser), std::vector<std::string>{"Subtitles"});
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "notes.srt");
  g_free(name);
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == out.string(); }));
  EXPECT_FALSE(answered());
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(wait_answer(), json({{"value", (out / "notes.srt").string()}}));
  // Nothing is written by the dialog itself.
  EXPECT_FALSE(fs::exists(out / "notes.srt"));

  // With no options at all, the dialog still opens, and cancelling it answers null.
  start_call("arvelle.dialog.save()");
  chooser = GTK_FILE_CHOOSER(dialog_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG));
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(wait_answer(), json({{"value", nullptr}}));
}

// Each malformed call is refused with an error naming the argument and command. GTK_TYPE_DIALOG is
// the base type of both message boxes and file choosers, so one check after each call covers every
// dialog kind.
TEST_F(PageOperationsTest, BadArgumentsAreRefusedBeforeAnythingIsShown) {
  start_shell();
  wait_page_ready();
  struct Case {
    std::string call, error;
  };
  const std::vector<Case> cases{
      {"arvelle.dialog.message(5)",
       "invalid args `text` for command `dialog_message`: invalid type: integer `5`, expected a string"},
      {"arvelle.dialog.message('x', { kind: 'fatal' })",
       "invalid args `level` for command `dialog_message`: unknown variant `fatal`, expected one of `info`, "
       "`warning`, `error`"},
      {"arvelle.dialog.open({ folder: 'media' })",
       "invalid args `folder` for command `dialog_open`: `media` is not an absolute path"},
      {"arvelle.dialog.open({ multiple: 'yes' })",
       "invalid args `multiple` for command `dialog_open`: invalid type: string \"yes\", expected a boolean"},
      {"arvelle.dialog.open({ filters: [{ name: 'Video' }] })",
       "invalid args `filters` for command `dialog_open`: a filter is an object with a string `name` and an array "
       "`extensions`"},
      {"arvelle.dialog.save({ filters: [{ name: 'Video', extensions: ['a/b'] }] })",
       "invalid args `filters` for command `dialog_save`: an extension is a non-empty string without `/`"},
      {"arvelle.dialog.save({ name: '../notes.txt' })",
       "invalid args `name` for command `dialog_save`: `../notes.txt` is not a file name"},
      {"arvelle.window.setInnerSize(0, 600)",
       "invalid args `width` for command `window_set_inner_size`: a side is a whole number from 1 to 32767"},
      {"arvelle.window.setInnerSize(900, 600.5)",
       "invalid args `height` for command `window_set_inner_size`: a side is a whole number from 1 to 32767"},
      {"arvelle.window.setTitle()",
       "invalid args `title` for command `window_set_title`: command window_set_title missing required key title"},
      {"arvelle.window.setFullscreen('on')",
       "invalid args `fullscreen` for command `window_set_fullscreen`: invalid type: string \"on\", expected a "
       "boolean"},
      {"arvelle.windowByLabel('other').minimize()", "window not found: other"},
      {"arvelle.revealItemInDir(7)",
       "invalid args `path` for command `reveal_item`: invalid type: integer `7`, expected a string"},
      {"arvelle.listen(5, () => {})", "listen takes an event name and a function"},
  };
  for (const auto& c : cases) {
    // The error text is compared whole, so a change in wording or in which argument is named first
    // fails the case.
    EXPECT_EQ(call(c.call), json({{"error", c.error}})) << c.call;
    EXPECT_EQ(dialog_of_type(GTK_TYPE_DIALOG, false), nullptr) << c.call;
  }
  // The window title is unchanged, so the refused setTitle calls did not reach the window.
  EXPECT_STREQ(gtk_window_get_title(shell().gtk_window()), "Arvelle");
}

// Every text that reaches the window system has a bound: a longer one is
// refused before anything is shown (a title of 16 MiB would make the X
// server refuse the window's property and end the application).
TEST_F(PageOperationsTest, TextsForTheWindowSystemAreBoundedAndRefusedBeforeAnythingIsShown) {
  // The bounds are counted in UTF-8 bytes, not characters. 'é' is two bytes, so 2049 of them are
  // 4098 bytes and are refused though the string has only 2049 characters. Likewise 252 'x' plus
  // ".txt" make 256 bytes, one past the 255-byte file-name bound, and '/' plus 4096 'x' is 4097
  // bytes.
  start_shell();
  wait_page_ready();
  const std::string title4k = "'x'.repeat(4097)";
  struct Case {
    std::string call, error;
  };
  const std::vector<Case> cases{
      {"arvelle.window.setTitle('x'.repeat(16 << 20))",
       "invalid args `title` for command `window_set_title`: a title is at most 4096 bytes"},
      {"arvelle.window.setTitle('é'.repeat(2049))",
       "invalid args `title` for command `window_set_title`: a title is at most 4096 bytes"},
      {"arvelle.dialog.message('x'.repeat(65537))",
       "invalid args `text` for command `dialog_message`: a message is at most 65536 bytes"},
      {"arvelle.dialog.message('x', { title: " + title4k + " })",
       "invalid args `title` for command `dialog_message`: a title is at most 4096 bytes"},
      {"arvelle.dialog.message('x', { okLabel: 'x'.repeat(257) })",
       "invalid args `button` for command `dialog_message`: a label is at most 256 bytes"},
      {"arvelle.dialog.open({ title: " + title4k + " })",
       "invalid args `title` for command `dialog_open`: a title is at most 4096 bytes"},
      {"arvelle.dialog.open({ filters: [{ name: 'x'.repeat(257), extensions: ['mp4'] }] })",
       "invalid args `filters` for command `dialog_open`: a filter name is at most 256 bytes"},
      {"arvelle.dialog.open({ filters: [{ name: 'Video', extensions: ['x'.repeat(256)] }] })",
       "invalid args `filters` for command `dialog_open`: an extension is at most 255 bytes"},
      {"arvelle.dialog.open({ filters: Array(65).fill({ name: 'Video', extensions: ['mp4'] }) })",
       "invalid args `filters` for command `dialog_open`: a dialog has at most 64 filters"},
      {"arvelle.dialog.save({ filters: [{ name: 'Video', extensions: Array(65).fill('mp4') }] })",
       "invalid args `filters` for command `dialog_save`: a filter has at most 64 extensions"},
      {"arvelle.dialog.open({ folder: '/' + 'x'.repeat(4096) })",
       "invalid args `folder` for command `dialog_open`: a path is at most 4096 bytes"},
      {"arvelle.dialog.save({ title: " + title4k + " })",
       "invalid args `title` for command `dialog_save`: a title is at most 4096 bytes"},
      {"arvelle.dialog.save({ name: 'x'.repeat(252) + '.txt' })",
       "invalid args `name` for command `dialog_save`: a file name is at most 255 bytes"},
  };
  // No dialog of any kind appears for a refused call: the check runs before anything is shown.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.call), json({{"error", c.error}})) << c.call;
    EXPECT_EQ(dialog_of_type(GTK_TYPE_DIALOG, false), nullptr) << c.call;
  }
  EXPECT_STREQ(gtk_window_get_title(shell().gtk_window()), "Arvelle");

  // At the bounds, the texts are taken.
  EXPECT_EQ(call("arvelle.window.setTitle('é'.repeat(2048))"), json({{"value", nullptr}}));
  std::string title;
  for (int i = 0; i < 2048; ++i) title += "é";
  EXPECT_EQ(gtk_window_get_title(shell().gtk_window()), title);
  // Every text at its bound at once: 65536 bytes of message, a 4096-byte title and a 256-byte
  // label.
  start_call("arvelle.dialog.message('x'.repeat(65536), { title: 'x'.repeat(4096), okLabel: 'x'.repeat(256) })");
  GtkWidget* box = dialog_of_type(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(box))), std::string(4096, 'x'));
  EXPECT_EQ(button_labels(box), std::vector<std::string>{std::string(256, 'x')});
  // A window that GDK can make.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(box); }));
  // 32767 is the largest side GDK gives a window, so a mapped box within it is one GDK could
  // create.
  EXPECT_LE(gdk_window_get_width(gtk_widget_get_window(box)), 32767);
  EXPECT_LE(gdk_window_get_height(gtk_widget_get_window(box)), 32767);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(wait_answer(), json({{"value", nullptr}}));
}

// A message of one long word wraps as other text does, at places given to
// break it: the box stays within the screen and shows the whole text.
TEST_F(PageOperationsTest, AMessageOfOneLongWordWrapsWithinTheScreen) {
  // Each text is shown, the box is mapped, and then its width is checked against the width of the
  // monitor holding the main window.
  start_shell();
  wait_page_ready();
  GdkWindow* main_window = gtk_widget_get_window(GTK_WIDGET(shell().gtk_window()));
  GdkRectangle screen{};
  // The monitor is found through the main window's GDK window, so the bound is the screen the box
  // is shown on.
  gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_window_get_display(main_window), main_window), &screen);
  auto repeated = [](const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  // The texts cover a run of one ASCII letter, a run of a two-byte letter, a URL with hyphens,
  // words followed by a long run, and a run at the 65536-byte message bound.
  for (const std::string& text : {repeated("x", 3000), repeated("\u00e9", 3000), "https://example.test/" + repeated("a1-", 2000),
                                  "A few words, then " + repeated("x", 3000), repeated("x", 65536)}) {
    start_call("arvelle.dialog.message(" + json(text).dump() + ")");
    GtkWidget* box = dialog_of_type(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(box, nullptr) << text.substr(0, 40);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(box); })) << text.substr(0, 40);
    EXPECT_LE(gdk_window_get_width(gtk_widget_get_window(box)), screen.width) << text.substr(0, 40);
    char* shown = nullptr;
    g_object_get(box, "text", &shown, nullptr);
    std::string without_breaks = shown ? shown : "";
    g_free(shown);
    // Break points may be shown as zero-width spaces (U+200B, three bytes in UTF-8). Removing
    // every one must give back the original text exactly, so no other character was added, changed
    // or dropped. The search resumes at the same offset after each erase.
    for (auto at = without_breaks.find("\u200B"); at != std::string::npos; at = without_breaks.find("\u200B", at))
      without_breaks.erase(at, 3);
    EXPECT_EQ(without_breaks, text) << text.substr(0, 40);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(wait_answer(), json({{"value", nullptr}})) << text.substr(0, 40);
  }
}

// GTK takes C strings: a NUL would cut a title, a path or a file name short
// and the window would show, or read, something else than what was asked.
TEST_F(PageOperationsTest, TextsWithANulAreRefusedBeforeAnythingIsDone) {
  // Each call below carries a NUL somewhere GTK or the system would stop reading. Each must be
  // refused with an error naming the argument, and nothing may be shown.
  write_file(home_->home() / "f.txt", "the file");
  start_shell();
  wait_page_ready();
  const std::string nul_path = json((home_->home() / "f.txt").string() + std::string("\0junk", 5)).dump();
  // "\0/elsewhere" is 11 bytes: the NUL and ten characters.
  const std::string nul_folder = json(home_->home().string() + std::string("\0/elsewhere", 11)).dump();
  const std::string a_nul_b = json(std::string("a\0b", 3)).dump();
  struct Case {
    std::string call, error;
  };
  // In the extension case the C++ "\\0" becomes the JavaScript escape \0, which the page reads as
  // a NUL character.
  const std::vector<Case> cases{
      {"arvelle.window.setTitle(" + a_nul_b + ")",
       "invalid args `title` for command `window_set_title`: a title holds no NUL character"},
      {"arvelle.fs.readFile(" + nul_path + ")",
       "invalid args `path` for command `fs_read_open`: a path holds no NUL character"},
      {"arvelle.fs.exists(" + nul_path + ")",
       "invalid args `path` for command `fs_exists`: a path holds no NUL character"},
      {"arvelle.dialog.message(" + a_nul_b + ")",
       "invalid args `text` for command `dialog_message`: a message holds no NUL character"},
      {"arvelle.dialog.message('x', { title: " + a_nul_b + " })",
       "invalid args `title` for command `dialog_message`: a title holds no NUL character"},
      {"arvelle.dialog.message('x', { okLabel: " + a_nul_b + " })",
       "invalid args `button` for command `dialog_message`: a label holds no NUL character"},
      {"arvelle.dialog.open({ title: " + a_nul_b + " })",
       "invalid args `title` for command `dialog_open`: a title holds no NUL character"},
      {"arvelle.dialog.open({ folder: " + nul_folder + " })",
       "invalid args `folder` for command `dialog_open`: a path holds no NUL character"},
      {"arvelle.dialog.open({ filters: [{ name: " + a_nul_b + ", extensions: ['mp4'] }] })",
       "invalid args `filters` for command `dialog_open`: a filter name holds no NUL character"},
      {"arvelle.dialog.save({ filters: [{ name: 'Video', extensions: ['mp4\\0'] }] })",
       "invalid args `filters` for command `dialog_save`: an extension holds no NUL character"},
      {"arvelle.dialog.save({ name: " + a_nul_b + " })",
       "invalid args `name` for command `dialog_save`: a file name holds no NUL character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.call), json({{"error", c.error}})) << c.call;
    EXPECT_EQ(dialog_of_type(GTK_TYPE_DIALOG, false), nullptr) << c.call;
  }
  // The title is still the initial one, so the refused setTitle changed nothing.
  EXPECT_STREQ(gtk_window_get_title(shell().gtk_window()), "Arvelle");
}

TEST_F(PageOperationsTest, TellsTheApplicationAndItsFolders) {
  // The XDG variables are removed so the folders come from the home. Downloads exists and is
  // answered; Desktop does not exist yet, so it cannot be determined until it is created below.
  // Documents is answered without the folder being created.
  fs::create_directories(home_->home() / "Downloads");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  ::unsetenv("XDG_DESKTOP_DIR");
  start_shell();
  wait_page_ready();
  EXPECT_EQ(call("arvelle.app.info()"),
            json({{"value", {{"name", "Arvelle"}, {"version", "0.1.0"}, {"identifier", "com.tandrel.arvelle"}}}}));
  EXPECT_EQ(call("[await arvelle.app.getName(), await arvelle.app.getVersion(), await arvelle.app.getIdentifier()]"),
            json({{"value", {"Arvelle", "0.1.0", "com.tandrel.arvelle"}}}));
  // The resource folder is compared with what XdgPaths finds in the same environment, and the test
  // stops if that lookup fails.
  const auto resource = XdgPaths().resource_dir();
  ASSERT_TRUE(resource) << resource.error();
  struct Case {
    std::string call;
    json expected;
  };
  const std::vector<Case> cases{
      {"arvelle.path.homeDir()", {{"value", home_->home().string()}}},
      {"arvelle.path.appDataDir()", {{"value", (home_->root() / "data" / "com.tandrel.arvelle").string()}}},
      {"arvelle.path.documentDir()", {{"value", (home_->home() / "Documents").string()}}},
      {"arvelle.path.downloadDir()", {{"value", (home_->home() / "Downloads").string()}}},
      {"arvelle.path.desktopDir()", {{"error", "the desktop folder cannot be determined"}}},
      {"arvelle.path.resourceDir()", {{"value", resource->string()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.call), c.expected) << c.call;
  fs::create_directories(home_->home() / "Desktop");
  // Once the folder exists, the same call answers it.
  EXPECT_EQ(call("arvelle.path.desktopDir()"), json({{"value", (home_->home() / "Desktop").string()}}));
}

// A path longer than the system opens is refused before anything is
// opened, and its refusal names it shortened; up to that length a path is
// looked for as any other (a path of 4096 bytes is one the system cannot
// open either, which is no file there).
TEST_F(PageOperationsTest, APathLongerThanTheSystemTakesIsRefusedBeforeAnythingIsOpened) {
  // Paths at, just past and far past 4096 bytes, and one far past it outside the home. The one at
  // the bound is looked for and simply not found. Every longer one, even outside the home, is
  // refused for its length, which is checked before where the path lies.
  start_shell();
  wait_page_ready();
  const fs::path home = home_->home();
  const std::string at_bound = path_of_length(home, 4096);
  const std::string past_bound = path_of_length(home, 4097);
  const std::string far_past = too_long_below(home);
  // This path lies outside the permitted folders, yet it gets the length complaint rather than
  // "forbidden path".
  const std::string outside = path_of_length(home_->root() / "elsewhere", 60000);
  struct Case {
    std::string call;
    json expected;
  };
  const std::vector<Case> cases{
      {"arvelle.fs.exists(" + q(at_bound) + ")", {{"value", false}}},
      {"arvelle.fs.exists(" + q(past_bound) + ")",
       {{"error", "invalid args `path` for command `fs_exists`: " + too_long_complaint(past_bound)}}},
      {"arvelle.fs.exists(" + q(far_past) + ")",
       {{"error", "invalid args `path` for command `fs_exists`: " + too_long_complaint(far_past)}}},
      {"arvelle.fs.exists(" + q(outside) + ")",
       {{"error", "invalid args `path` for command `fs_exists`: " + too_long_complaint(outside)}}},
      {"arvelle.fs.readFile(" + q(far_past) + ")",
       {{"error", "invalid args `path` for command `fs_read_open`: " + too_long_complaint(far_past)}}},
  };
  // Only the start of the call is printed on failure, since the paths are tens of kilobytes.
  for (const auto& c : cases) EXPECT_EQ(call(c.call), c.expected) << c.call.substr(0, 80);
  // As a page builds one, of 100,000 components.
  std::string components = home.string() + "/";
  // 100000 "a/" components make a path of more than 200000 bytes. The page builds the same string
  // with repeat, and the complaint is computed from this copy.
  for (int i = 0; i < 100000; ++i) components += "a/";
  components += "f";
  EXPECT_EQ(call("arvelle.fs.exists(" + q(home) + " + '/' + 'a/'.repeat(100000) + 'f')"),
            json({{"error", "invalid args `path` for command `fs_exists`: " + too_long_complaint(components)}}));
}

// The downloads and desktop folders may lie outside the home folder; the
// page reads there too, and nowhere else.
TEST_F(PageOperationsTest, FileReadingReachesDownloadsAndDesktopOutsideTheHome) {
  // Downloads and desktop are placed outside the home, with a file in a third folder that must
  // stay unreadable. The XDG variables are set before the shell starts and removed at the end so
  // other tests do not see them.
  const fs::path downloads = home_->root() / "dl";
  const fs::path desktop = home_->root() / "desk";
  write_file(downloads / "clip.txt", "from downloads");
  write_file(desktop / "note.txt", "from desktop");
  write_file(home_->root() / "elsewhere" / "secret.txt", "no");
  ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
  start_shell();
  wait_page_ready();
  // readFile resolves to bytes; the page decodes them so the answer can be compared as text.
  auto text = [](const fs::path& p) {
    return "new TextDecoder().decode(await arvelle.fs.readFile(" + q(p) + "))";
  };
  EXPECT_EQ(call(text(downloads / "clip.txt")), json({{"value", "from downloads"}}));
  EXPECT_EQ(call(text(desktop / "note.txt")), json({{"value", "from desktop"}}));
  EXPECT_EQ(call("arvelle.fs.exists(" + q(desktop / "none.txt") + ")"), json({{"value", false}}));
  const fs::path secret = home_->root() / "elsewhere" / "secret.txt";
  // A folder beside the permitted ones is refused with the full path named.
  EXPECT_EQ(call(text(secret)), json({{"error", "forbidden path: " + secret.string()}}));
  EXPECT_EQ(call("arvelle.path.downloadDir()"), json({{"value", downloads.string()}}));
  ::unsetenv("XDG_DOWNLOAD_DIR");
  ::unsetenv("XDG_DESKTOP_DIR");
}

TEST_F(PageOperationsTest, TitleAndInnerSizeOfTheWindow) {
  start_shell();
  wait_page_ready();
  GtkWidget* page = GTK_WIDGET(view());
  // Waits for the first layout at the default 1280 x 800 page before any size is asked for.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(page) == 1280; }));
  EXPECT_EQ(call("arvelle.window.title()"), json({{"value", "Arvelle"}}));
  EXPECT_EQ(call("arvelle.window.innerSize()"), json({{"value", {{"width", 1280}, {"height", 800}}}}));

  // A non-ASCII title (an en dash) reaches the window unchanged and is read back by title().
  EXPECT_EQ(call("arvelle.window.setTitle('Arvelle – clip.mp4')"), json({{"value", nullptr}}));
  EXPECT_STREQ(gtk_window_get_title(shell().gtk_window()), "Arvelle – clip.mp4");
  EXPECT_EQ(call("arvelle.window.title()"), json({{"value", "Arvelle – clip.mp4"}}));

  struct Case {
    int width, height, expected_width, expected_height;
  };
  // Below the minimum the window stays at its minimum.
  for (const Case c : {Case{1000, 700, 1000, 700}, Case{300, 200, 800, 520}, Case{1100, 900, 1100, 900}}) {
    EXPECT_EQ(call("arvelle.window.setInnerSize(" + std::to_string(c.width) + ", " + std::to_string(c.height) + ")"),
              json({{"value", nullptr}}));
    ASSERT_TRUE(pump_until([&] {
      return gtk_widget_get_allocated_width(page) == c.expected_width &&
             gtk_widget_get_allocated_height(page) == c.expected_height;
    })) << c.width << "x" << c.height << " gave " << gtk_widget_get_allocated_width(page) << "x"
        << gtk_widget_get_allocated_height(page);
    EXPECT_EQ(call("arvelle.window.innerSize()"),
              json({{"value", {{"width", c.expected_width}, {"height", c.expected_height}}}}));
  }
}

// The page's size is known at once after it is asked for, before the
// window system has answered; a window larger than its screen shows is
// refused (WebKit would keep buffers for all of it, gigabytes at the size
// GDK makes at most).
TEST_F(PageOperationsTest, InnerSizeTellsTheAskedSizeAtOnceAndTheWindowStaysWithinItsScreen) {
  // innerSize must report the size just asked for, even before the window system applies it, and
  // sizes larger than the work area must be refused.
  start_shell();
  wait_page_ready();
  GtkWidget* page = GTK_WIDGET(view());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(page) == 1280; }));
  struct Case {
    int width, height, expected_width, expected_height;
  };
  // The last case repeats the size already in effect, so nothing changes and the answer must still
  // be given at once.
  for (const Case c : {Case{1000, 700, 1000, 700}, Case{300, 200, 800, 520}, Case{1100, 900, 1100, 900},
                       Case{1100, 900, 1100, 900}}) {
    const std::string size = std::to_string(c.width) + ", " + std::to_string(c.height);
    // Both calls are sent before the page has a chance to be laid out anew.
    EXPECT_EQ(call("(async () => { const set = arvelle.window.setInnerSize(" + size +
                   "); const inner = arvelle.window.innerSize(); return [await set, await inner]; })()"),
              json({{"value", {nullptr, {{"width", c.expected_width}, {"height", c.expected_height}}}}}))
        << size;
    ASSERT_TRUE(pump_until([&] {
      return gtk_widget_get_allocated_width(page) == c.expected_width &&
             gtk_widget_get_allocated_height(page) == c.expected_height;
    })) << size;
    EXPECT_EQ(call("arvelle.window.innerSize()"),
              json({{"value", {{"width", c.expected_width}, {"height", c.expected_height}}}}))
        << size;
  }

  // The window holds the menu bar above the page, and the screen (the
  // private display's, without panels) shows its work area of it.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell().gtk_window()));
  // The frame extents cover the menu bar and frame besides the page; subtracting the page's
  // allocation leaves their size. For example, a 1100 x 930 frame around a 1100 x 900 page is 30
  // pixels of height, so a 1920 x 1080 work area allows a page of 1920 x 1050.
  GdkRectangle frame{}, area{};
  gdk_window_get_frame_extents(gdk, &frame);
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &area);
  const int largest_width = area.width - (frame.width - gtk_widget_get_allocated_width(page));
  const int largest_height = area.height - (frame.height - gtk_widget_get_allocated_height(page));
  // The menu bar and frame take some height, so the largest page is shorter than the work area.
  ASSERT_LT(largest_height, area.height);
  const auto dimensions = [](int w, int h) { return std::to_string(w) + " x " + std::to_string(h); };
  const std::string too_large = "the window, with its menu bar and frame, is at most " +
                                dimensions(area.width, area.height) +
                                " (what its screen shows): the page can be at most " +
                                dimensions(largest_width, largest_height);
  // Each size is past the bound in one side or both. The page keeps the 1100 x 900 of the last
  // accepted call, as innerSize shows.
  for (const std::string& size :
       std::vector<std::string>{"32767, 32767", "32767, 600", std::to_string(largest_width + 1) + ", 600",
                                "900, " + std::to_string(largest_height + 1)}) {
    EXPECT_EQ(call("arvelle.window.setInnerSize(" + size + ")"), json({{"error", too_large}})) << size;
    EXPECT_EQ(call("arvelle.window.innerSize()"), json({{"value", {{"width", 1100}, {"height", 900}}}})) << size;
  }
  // Nothing was asked of the window.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  // Pending events have been drained and the page is still 900 high, so the refused calls asked
  // nothing of the window.
  EXPECT_EQ(gtk_widget_get_allocated_height(page), 900);

  // As much as the screen shows is taken, and the page is laid out at it.
  const std::string largest = std::to_string(largest_width) + ", " + std::to_string(largest_height);
  // The largest size the screen shows is accepted, and the page is laid out at exactly it.
  EXPECT_EQ(call("arvelle.window.setInnerSize(" + largest + ")"), json({{"value", nullptr}}));
  EXPECT_TRUE(pump_until([&] {
    return gtk_widget_get_allocated_width(page) == largest_width &&
           gtk_widget_get_allocated_height(page) == largest_height;
  })) << gtk_widget_get_allocated_width(page) << "x" << gtk_widget_get_allocated_height(page);
}

TEST_F(PageOperationsTest, MinimiseMaximiseAndFullScreenThroughTheWindowManager) {
  // Minimising, maximising and full screen need a window manager on the private display; without
  // openbox the test is skipped.
  if (!start_window_manager()) GTEST_SKIP() << "openbox is not installed (apt-get install openbox)";
  start_shell();
  wait_page_ready();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell().gtk_window()));
  // Polls the GDK window state until the flag is set or cleared, for up to ten seconds, since the
  // window manager applies the change asynchronously.
  auto state_is = [&](GdkWindowState flag, bool on) {
    return pump_until([&] { return ((gdk_window_get_state(gdk) & flag) != 0) == on; }, std::chrono::seconds(10));
  };
  // The page's own view of the state, compared after each change took effect.
  auto page_state = [&] { return call("arvelle.window.state()")["value"]; };
  EXPECT_EQ(page_state(), json({{"minimized", false}, {"maximized", false}, {"fullscreen", false}}));

  struct Step {
    std::string call;
    GdkWindowState flag;
    bool on;
    json state;
  };
  // Each step undoes the one before, so only one flag is on at a time. Minimising comes last, with
  // no step after it.
  const std::vector<Step> steps{
      {"arvelle.window.maximize()", GDK_WINDOW_STATE_MAXIMIZED, true,
       {{"minimized", false}, {"maximized", true}, {"fullscreen", false}}},
      {"arvelle.window.unmaximize()", GDK_WINDOW_STATE_MAXIMIZED, false,
       {{"minimized", false}, {"maximized", false}, {"fullscreen", false}}},
      {"arvelle.window.setFullscreen(true)", GDK_WINDOW_STATE_FULLSCREEN, true,
       {{"minimized", false}, {"maximized", false}, {"fullscreen", true}}},
      {"arvelle.window.setFullscreen(false)", GDK_WINDOW_STATE_FULLSCREEN, false,
       {{"minimized", false}, {"maximized", false}, {"fullscreen", false}}},
      {"arvelle.window.minimize()", GDK_WINDOW_STATE_ICONIFIED, true,
       {{"minimized", true}, {"maximized", false}, {"fullscreen", false}}},
  };
  for (const auto& s : steps) {
    // The call returns before the window manager acts, so the state is polled before the page is
    // asked.
    EXPECT_EQ(call(s.call), json({{"value", nullptr}})) << s.call;
    ASSERT_TRUE(state_is(s.flag, s.on)) << s.call;
    EXPECT_EQ(page_state(), s.state) << s.call;
  }
}

TEST_F(PageOperationsTest, ClosingTheWindowEndsTheApplication) {
  // The "threadsafe" style runs the death-test body in a fresh run of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  keep_child_temp_inside_home();
  // Closing the window must exit with code 0. _Exit(3) is reached only if the process is still
  // running after 60 seconds, and gives a code the test rejects.
  EXPECT_EXIT(
      {
        start_shell();
        wait_page_ready();
        page_call(view(), "arvelle.window.close(); return null;");
        pump_until([] { return false; }, std::chrono::seconds(60));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Reveal, on a bus of the test's own: a stand-in xdg-open records what it
// was given.
class RevealTest : public PageOperationsTest {
 protected:
  void SetUp() override {
    PageOperationsTest::SetUp();
    if (IsSkipped()) return;
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed (apt-get install dbus)";
    const fs::path bin = home_->root() / "bin";
    write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$OPEN_LOG\"; done\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // PATH is saved before it is changed so TearDown can put it back.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    log_ = home_->root() / "open.log";
    ::setenv("OPEN_LOG", log_.c_str(), 1);
  }
  // Puts back the PATH saved in SetUp.
  void TearDown() override {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
  }
  // The shell, its opener on the test's bus.
  void start_revealing() {
    // The opener is replaced after the shell exists and before the page is ready, so every call
    // from the page goes through the one bound to the test's bus.
    start_shell();
    shell().app().manage<Opener>(std::make_shared<XdgOpener>(bus_.address()));
    wait_page_ready();
  }
  std::string opened() { return fs::exists(log_) ? read_file(log_) : ""; }

  // Constructed with the fixture, before SetUp runs, so SetUp can skip when it has no address.
  PrivateBus bus_;
  fs::path log_;
  std::string saved_path_;
};

// The same stand-in xdg-open records the URLs it is handed.
class OpenUrlTest : public RevealTest {};

TEST_F(OpenUrlTest, AUrlWithAControlCharacterIsRefusedAndNothingIsOpened) {
  start_revealing();
  // The first URL is given its length, 13 bytes, so the NUL and "/.." after it stay in the string.
  const std::vector<std::string> urls{std::string("https://x\0/..", 13), "https://x\nfile:///etc/passwd",
                                      "https://x\r\nfile:///etc/passwd", "https://x/\ta", "https://x/\x1b[0m",
                                      "https://x/\x7f", "mailto:a@x.test\x01"};
  for (const auto& url : urls)
    EXPECT_EQ(call("arvelle.openUrl(" + json(url).dump() + ")"),
              json({{"error", "invalid args `url` for command `open_url`: a URL holds no control characters"}}))
        << json(url).dump();
  EXPECT_EQ(opened(), "");
  // Spaces and characters beyond ASCII are no control characters.
  EXPECT_EQ(call("arvelle.openUrl('https://x.test/a b/é')"), json({{"value", nullptr}}));
  EXPECT_EQ(opened(), "https://x.test/a b/é\n");
}

// With a file manager owning its name on the bus, it receives one call with the item's URI, and
// the xdg-open fallback is not used.
TEST_F(RevealTest, AFileManagerOnTheBusShowsTheItemSelected) {
  FileManagerStandIn file_manager(bus_.address());
  ASSERT_TRUE(file_manager.owns_name());
  start_revealing();
  const fs::path item = home_->home() / "my clips" / "a #1 é.mp4";
  write_file(item, "x");
  EXPECT_EQ(call("arvelle.revealItemInDir(" + q(item) + ")"), json({{"value", nullptr}}));
  const auto calls = file_manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The URI is percent-encoded: the space becomes %20, '#' becomes %23, and 'é' becomes its two
  // UTF-8 bytes %C3%A9.
  EXPECT_EQ(calls[0].uris,
            std::vector<std::string>{"file://" + home_->home().string() + "/my%20clips/a%20%231%20%C3%A9.mp4"});
  EXPECT_EQ(calls[0].startup_id, "");
  EXPECT_EQ(opened(), "");
}

// A file manager that owns its name but does not answer (hung, or slow to
// start) has the request: the page's answer does not wait long for it, and
// its folder is not opened besides, so that its late answer shows the one
// window.
TEST_F(RevealTest, AFileManagerThatDoesNotAnswerIsNotWaitedForLongNorDoubled) {
  FileManagerStandIn file_manager(bus_.address(), FileManagerStandIn::Answers::WhenReleased);
  ASSERT_TRUE(file_manager.owns_name());
  start_revealing();
  const fs::path item = home_->home() / "clip.mp4";
  write_file(item, "x");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("arvelle.revealItemInDir(" + q(item) + ")"), json({{"value", nullptr}}));
  // A bound on the wait, far above what it is and below what it was.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(6));
  EXPECT_EQ(file_manager.calls().size(), 1u);
  // Releasing answers the one call still held, which shows the request was left pending rather
  // than withdrawn.
  EXPECT_EQ(file_manager.release_answers(), 1u);
  EXPECT_EQ(opened(), "");
}

// With no file manager on the bus, xdg-open is handed the folder holding the item. The folder's
// name holds shell syntax, and it must arrive as one argument without running anything.
TEST_F(RevealTest, WithoutAFileManagerTheFolderIsOpened) {
  start_revealing();
  const fs::path folder = home_->home() / "proj; $(touch pwned)";
  write_file(folder / "clip.mp4", "x");
  fs::create_directories(folder / "sub");
  EXPECT_EQ(call("arvelle.revealItemInDir(" + q(folder / "clip.mp4") + ")"), json({{"value", nullptr}}));
  EXPECT_EQ(opened(), folder.string() + "\n");
  // The log is cleared so the next check sees only the second call.
  fs::remove(log_);
  // A folder is shown in the folder that holds it.
  EXPECT_EQ(call("arvelle.revealItemInDir(" + q(folder / "sub") + ")"), json({{"value", nullptr}}));
  EXPECT_EQ(opened(), folder.string() + "\n");
  // The command in the folder's name was never run.
  EXPECT_FALSE(fs::exists(home_->home() / "pwned"));
}

// Paths outside the permitted folders are refused as forbidden whether or not they exist, while a
// missing path inside the home has its own error. A link inside the home that points outside is
// refused, and so is a relative path. Neither the file manager nor xdg-open receives anything.
TEST_F(RevealTest, MissingAndOutsideItemsAreRefusedAndNothingIsOpened) {
  FileManagerStandIn file_manager(bus_.address());
  start_revealing();
  const fs::path outside = home_->root() / "outside.txt";
  write_file(outside, "x");
  fs::create_symlink(outside, home_->home() / "link.txt");
  write_file(home_->home() / "f.txt", "x");
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases{
      {home_->home() / "missing.mp4", "there is no file or folder to reveal at " + (home_->home() / "missing.mp4").string()},
      {outside, "forbidden path: " + outside.string()},
      {home_->root() / "missing-outside.mp4", "forbidden path: " + (home_->root() / "missing-outside.mp4").string()},
      {home_->home() / "link.txt", "forbidden path: " + (home_->home() / "link.txt").string()},
      {"clip.mp4", "forbidden path: clip.mp4"},
      // The system would read the path only up to the NUL: the file itself.
      {(home_->home() / "f.txt").string() + std::string("\0junk", 5),
       "invalid args `path` for command `reveal_item`: a path holds no NUL character"},
      // Longer than the system opens: refused before anything is opened.
      {too_long_below(home_->home()), "invalid args `path` for command `reveal_item`: " +
                                          too_long_complaint(too_long_below(home_->home()))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("arvelle.revealItemInDir(" + q(c.path) + ")"), json({{"error", c.error}})) << c.path.string().substr(0, 80);
  EXPECT_EQ(opened(), "");
  EXPECT_TRUE(file_manager.calls().empty());
}

}  // namespace
}  // namespace arvelle::test
