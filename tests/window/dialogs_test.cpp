// The native pickers: shown on the main thread by a waiting worker, the
// answer handed back once; filters that ignore the case of extensions.
#include <gtest/gtest.h>

#include <future>

#include "shell/gtk_dialogs.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

// Each letter becomes a bracket of its lower and upper case, while dots and digits stay bare; a
// "*" in the extension is bracketed so it matches only itself rather than acting as a wildcard.
TEST(DialogPatterns, IgnoreTheCaseOfExtensions) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"mp4", "*.[mM][pP]4"}, {"flac", "*.[fF][lL][aA][cC]"}, {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"}, {"a*b", "*.[aA][*][bB]"}};
  for (const auto& [ext, pattern] : cases) EXPECT_EQ(case_insensitive_pattern(ext), pattern) << ext;
}

// By these cases the limit of 10 counts code points and a break goes in at the first boundary
// between whole characters once ten have been reached; spaces, newlines and an existing zero-width
// space restart the count.
TEST(MessageText, ALongWordIsGivenPlacesToBreakAndNothingElseChanges) {
  const std::string zwsp = "\u200B";
  auto times = [](const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  const std::string acute = "e\u0301";  // a letter and its mark
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";
  // Worked numbers: 25 x become 10, 10 and 5. Six e-plus-mark pairs are twelve code points, so the
  // break follows the fifth pair, at ten. Nine x plus the five code points of the family make
  // fourteen, so the first boundary past ten is after the family. In the last case the malformed
  // byte is kept, and three letters plus seven x make the ten.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Saved 3 clips.", "Saved 3 clips."},
      {times("x", 10), times("x", 10)},
      {times("x", 11), times("x", 10) + zwsp + "x"},
      {times("x", 25), times("x", 10) + zwsp + times("x", 10) + zwsp + times("x", 5)},
      {times("x", 10) + " " + times("x", 10) + "\n" + times("x", 10), times("x", 10) + " " + times("x", 10) + "\n" + times("x", 10)},
      {times("\u00e9", 12), times("\u00e9", 10) + zwsp + times("\u00e9", 2)},
      {times(acute, 6), times(acute, 5) + zwsp + acute},        // never between a letter and its mark
      {times("x", 9) + family + "y", times("x", 9) + family + zwsp + "y"},  // nor inside a joined sequence
      {times("x", 10) + "\U0001F44B\U0001F3FD", times("x", 10) + zwsp + "\U0001F44B\U0001F3FD"},  // its skin tone
      {times("x", 10) + zwsp + times("x", 10), times("x", 10) + zwsp + times("x", 10)},
      {std::string("bad\xFF") + times("x", 8), std::string("bad\xFF") + times("x", 7) + zwsp + "x"},
  };
  for (const auto& [text, broken] : cases) EXPECT_EQ(with_breaks_in_long_words(text, 10), broken) << text;
}

// Names match only when the whole name ends in a dot and a listed extension in any case, so
// "clip.mp4.part" and a bare "mp4" fail.
TEST(DialogPatterns, FilterMatchesNamesInAnyCase) {
  GtkFileFilter* filter = make_file_filter({"Video Files", {"mp4", "webm", "mkv", "avi", "mov"}});
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Video Files");
  const std::vector<std::pair<std::string, bool>> cases{
      {"clip.mp4", true}, {"CLIP.MP4", true}, {"Clip.Mov", true}, {"x.WebM", true},
      {"clip.mp3", false}, {"clip.mp4.part", false}, {"mp4", false}};
  for (const auto& [name, matches] : cases) {
    // The info carries only the display name, so that is all the filter is tested on.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name.c_str();
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) == TRUE, matches) << name;
  }
  // The new filter is floating; sinking it first makes this unref the one that frees it.
  g_object_ref_sink(filter);
  g_object_unref(filter);
}

// Pumps the main loop until a visible file chooser is among the top-level windows; if pump_until
// gives up, it returns nullptr.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  pump_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
        found = GTK_FILE_CHOOSER(it->data);
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

// Dispatches whatever is already pending without blocking, then looks exactly once, so a dialog
// that should be gone is not waited for.
GtkFileChooser* open_chooser_now() {
  GtkFileChooser* found = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_FILE_CHOOSER(it->data);
  g_list_free(windows);
  return found;
}

// GTK owns the filters in the returned list; only the list itself is freed here.
std::vector<std::string> filter_names(GtkFileChooser* chooser) {
  std::vector<std::string> names;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* it = filters; it; it = it->next) names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
  g_slist_free(filters);
  return names;
}

class DialogsTest : public WindowTest {
 protected:
  // The dialog runs on a separate thread so that the main thread stays free to pump GTK and answer
  // the chooser; the request is captured by copy.
  std::future<std::optional<std::vector<std::string>>> ask(DialogRequest request) {
    Dialogs* dialogs = shell().app().state<Dialogs>();
    return std::async(std::launch::async, [dialogs, request] { return dialogs->show(request); });
  }
};

TEST_F(DialogsTest, FilePickerHandsThePickedFilesToTheWaitingThread) {
  start_shell();
  write_file(home_->home() / "a.MP4", "a");
  write_file(home_->home() / "b.wav", "b");
  DialogRequest request;
  request.kind = DialogRequest::Kind::Files;
  request.filters = {{"Audio Files", {"mp3", "wav", "aac", "flac", "ogg"}}, {"Video Files", {"mp4", "webm", "mkv", "avi", "mov"}}};
  request.start = home_->home().string();
  auto answer = ask(request);
  GtkFileChooser* chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  // A Files request gives an open dialog with multiple selection, the filters in request order,
  // and the shell's window as its parent.
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_EQ(filter_names(chooser), (std::vector<std::string>{"Audio Files", "Video Files"}));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), shell().gtk_window());
  // The start folder reaches the chooser through the main loop, so it is polled rather than read
  // once.
  ASSERT_TRUE(pump_until([&] {
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    const bool there = folder && home_->home() == folder;
    g_free(folder);
    return there;
  }));
  // The answer waits for the user.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Switches to the second filter, "Video Files", whose case-ignoring patterns admit a.MP4.
  gtk_file_chooser_set_filter(chooser, GTK_FILE_FILTER(g_slist_nth_data(gtk_file_chooser_list_filters(chooser), 1)));
  gtk_file_chooser_select_filename(chooser, (home_->home() / "a.MP4").c_str());
  ASSERT_TRUE(pump_until([&] {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    const bool selected = files != nullptr;
    g_slist_free_full(files, g_free);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // The worker's future becomes ready only once the main loop has handled the response, so it is
  // pumped until then.
  ASSERT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), (std::vector<std::string>{(home_->home() / "a.MP4").string()}));
  // Once it has answered, no chooser remains on screen.
  EXPECT_EQ(open_chooser_now(), nullptr);
}

TEST_F(DialogsTest, CancelAndClosingAnswerNothing) {
  start_shell();
  // Both Cancel and closing the window answer nullopt; an empty request opens a folder picker
  // without filters.
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    auto answer = ask({});
    GtkFileChooser* chooser = open_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(filter_names(chooser).empty());
    gtk_dialog_response(GTK_DIALOG(chooser), response);
    ASSERT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), std::nullopt);
  }
}

// The request's default kind is a folder picker.
TEST_F(DialogsTest, FolderPickerAnswersTheChosenFolder) {
  start_shell();
  DialogRequest request;
  request.start = (home_->home() / "Documents").string();
  auto answer = ask(request);
  GtkFileChooser* chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  // Accepting with nothing selected picks the folder shown: the start folder.
  ASSERT_TRUE(pump_until([&] {
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    const bool there = folder && home_->home() / "Documents" == folder;
    g_free(folder);
    return there;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), (std::vector<std::string>{(home_->home() / "Documents").string()}));
}

// Asked on the main thread itself, show returns nullopt at once instead of blocking the loop a
// dialog would need.
TEST_F(DialogsTest, APickerAskedOnTheMainThreadAnswersAtOnce) {
  start_shell();
  EXPECT_EQ(shell().app().state<Dialogs>()->show({}), std::nullopt);
}

}  // namespace
}  // namespace arvelle::test
