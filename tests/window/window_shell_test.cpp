// The window itself: title, size, minimum size, the menu bar and its
// accelerators, the shortcuts, and a screenshot of the rendered page.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <set>

#include "shell/gtk_menu.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

// Collects a container's direct children in order. The GList from gtk_container_get_children is
// freed here, but the widgets themselves are not owned, so the returned pointers stay usable only
// while the shell keeps those widgets.
std::vector<GtkWidget*> children_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* it = list; it; it = it->next) out.push_back(GTK_WIDGET(it->data));
  g_list_free(list);
  return out;
}

// "Quit Arvelle <Primary>q" for an item, "-" for a separator.
std::string describe_item(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
  std::string text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  // Each accelerator closure on the item is traced to the group that owns it, and then to the key
  // bound to that exact closure. An item without an accelerator gets only its label, and every key
  // found is appended in list order.
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* it = closures; it; it = it->next) {
    auto* closure = static_cast<GClosure*>(it->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    // The callback matches by closure identity, so among all keys in the group only the one bound
    // to this item's closure is returned.
    GtkAccelKey* key = gtk_accel_group_find(
        group, [](GtkAccelKey*, GClosure* c, gpointer wanted) -> gboolean { return c == wanted; }, closure);
    if (!key) continue;
    // gtk_accelerator_name writes the GTK notation, so q with the control mask reads "<Primary>q",
    // as in the expected lists. The returned string is copied, then freed.
    gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
    text += std::string(" ") + name;
    g_free(name);
  }
  g_list_free(closures);
  return text;
}

// The page starts at 1280 by 800. Asking the window for 300 by 200 must stop at a page of 800 by
// 520. Lookup by window name must find "main" and return null for an unknown name.
TEST_F(WindowTest, HasTitleAndPageSizeAndKeepsItsMinimum) {
  start_shell();
  EXPECT_STREQ(gtk_window_get_title(shell().gtk_window()), "Arvelle");
  GtkWidget* page = GTK_WIDGET(view());
  // Allocation only happens after the window is mapped and laid out, so the width is polled
  // through the main loop instead of being read right after start_shell.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(page) == 1280; }));
  EXPECT_EQ(gtk_widget_get_allocated_width(page), 1280);
  EXPECT_EQ(gtk_widget_get_allocated_height(page), 800);
  EXPECT_TRUE(gtk_window_get_resizable(shell().gtk_window()));

  gtk_window_resize(shell().gtk_window(), 300, 200);
  // The resize asks for less than the minimum. Waiting until the width drops below 1280 and then
  // expecting exactly 800 shows that the minimum bounded the shrink.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(page) < 1280; }));
  EXPECT_EQ(gtk_widget_get_allocated_width(page), 800);
  EXPECT_EQ(gtk_widget_get_allocated_height(page), 520);
  EXPECT_NE(shell().window("main"), nullptr);
  EXPECT_EQ(shell().window("other"), nullptr);
}

// Each top-level menu's label and its items are compared in order, with separators as "-" and
// accelerators appended after a space. Every menu and every item must also be sensitive.
TEST_F(WindowTest, MenuBarHoldsTheThreeMenusWithTheirItems) {
  start_shell();
  std::vector<std::pair<std::string, std::vector<std::string>>> expected{
      {"Arvelle", {"Quit Arvelle <Primary>q"}},
      {"Edit", {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "-", "Select All"}},
      {"View", {"Reload <Primary>r", "-", "Toggle DevTools <Primary><Alt>i"}},
  };
  auto tops = children_of(shell().menu_bar());
  // An assertion stops the test on a count mismatch, so the indexed loop below never reads past
  // expected.
  ASSERT_EQ(tops.size(), expected.size());
  for (size_t i = 0; i < tops.size(); ++i) {
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(tops[i])), expected[i].first);
    EXPECT_TRUE(gtk_widget_get_sensitive(tops[i]));
    std::vector<std::string> items;
    for (GtkWidget* item : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops[i])))) {
      items.push_back(describe_item(item));
      EXPECT_TRUE(gtk_widget_get_sensitive(item));
    }
    EXPECT_EQ(items, expected[i].second) << expected[i].first;
  }
}

// Each case maps menu notation to a key and a modifier mask, or to no result. CmdOrCtrl gives the
// control mask and Alt gives the first modifier mask. A trailing plus with no key, two keys, or an
// unknown key name all give nothing.
TEST(MenuAccelerators, ReadTheMenuNotation) {
  struct Case {
    std::string text;
    std::optional<std::pair<unsigned, unsigned>> expected;
  };
  const std::vector<Case> cases{
      {"CmdOrCtrl+Q", {{GDK_KEY_q, GDK_CONTROL_MASK}}},
      {"CmdOrCtrl+R", {{GDK_KEY_r, GDK_CONTROL_MASK}}},
      {"CmdOrCtrl+Alt+I", {{GDK_KEY_i, GDK_CONTROL_MASK | GDK_MOD1_MASK}}},
      {"Shift+F5", {{GDK_KEY_F5, GDK_SHIFT_MASK}}},
      {"CmdOrCtrl+", std::nullopt},
      {"Ctrl+Q+R", std::nullopt},
      {"Ctrl+Nonsense", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    // Comparing has_value first keeps the dereferences of parsed and expected below from touching
    // an empty optional.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->key, c.expected->first) << c.text;
      EXPECT_EQ(parsed->modifiers, c.expected->second) << c.text;
    }
  }
}

// The test sets a marker on the page's window object, presses Control+R, and waits until the
// marker is gone and the page has marked itself ready again. Only loading a fresh document clears
// the marker.
TEST_F(WindowTest, CtrlRReloadsThePage) {
  start_shell();
  wait_page_ready();
  ASSERT_EQ(page_call(view(), "window.beforeReload = 1; return window.beforeReload;")["value"], 1);
  type_into(shell(), {"Control_L", "r"});
  ASSERT_TRUE(pump_until([&] {
    // A reply without a value counts as false, so a call made while the document is being replaced
    // just keeps the wait going.
    auto r = page_call(view(), "return window.beforeReload === undefined && document.body.dataset.ready === 'true';");
    return r.value("value", false);
  }));
}

TEST_F(WindowTest, CtrlAltITwiceOpensThenClosesTheInspector) {
  start_shell();
  wait_page_ready();
  Window* page = shell().window("main");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->devtools_open(), false);
  type_into(shell(), {"Control_L", "Alt_L", "i"});
  ASSERT_TRUE(pump_until([&] { return page->devtools_open() == true; }));
  // The inspector may come up in a window of its own, which takes the focus
  // when it is mapped; let that happen before the second press goes to the
  // main window, so the press cannot land in the inspector.
  auto inspector_mapped = [] {
    int mapped = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (gtk_widget_get_mapped(GTK_WIDGET(w->data))) ++mapped;
    g_list_free(windows);
    return mapped >= 2;
  };
  // This wait is not asserted. If the inspector never maps a second toplevel, it simply times out
  // after ten seconds and the test goes on.
  pump_until(inspector_mapped, std::chrono::seconds(10));
  // A condition that is never true turns pump_until into a fixed half-second run of the main loop,
  // so pending focus changes are processed before the next key press.
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  type_into(shell(), {"Control_L", "Alt_L", "i"});
  ASSERT_TRUE(pump_until([&] { return page->devtools_open() == false; }));
}

TEST_F(WindowTest, ScreenshotShowsTheRenderedPage) {
  start_shell();
  wait_page_ready();
  // A frame drawn after the answers arrived.
  ASSERT_TRUE(pump_until([&] {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(shell().gtk_window()));
    // The grab can fail before the window has been drawn; a null result counts as not rendered
    // yet, and the poll tries again.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (!shot) return false;
    const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    std::set<uint32_t> colours;
    long accent = 0;  // the title's colour, #2f6fdb, give or take anti-aliasing
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Each pixel is packed as 0xRRGGBB to count distinct colours. With four channels, the
        // alpha byte is ignored.
        colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        // A pixel counts when every channel is within 11 of the title colour, so blended text
        // edges still add to accent.
        if (std::abs(p[0] - 0x2f) < 12 && std::abs(p[1] - 0x6f) < 12 && std::abs(p[2] - 0xdb) < 12) ++accent;
      }
    }
    // More than 50 colours rules out a blank or single-colour frame, and more than 200 accent
    // pixels shows the title was drawn. Only a frame passing both checks is saved as a PNG
    // artifact.
    const bool rendered = colours.size() > 50 && accent > 200;
    if (rendered) {
      std::filesystem::create_directories(ARVELLE_TEST_ARTIFACT_DIR);
      const std::string file = std::string(ARVELLE_TEST_ARTIFACT_DIR) + "/window.png";
      EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
    }
    // The pixbuf is released on every poll, whether or not it passed, so repeated grabs do not
    // accumulate.
    g_object_unref(shot);
    return rendered;
  }));
}

}  // namespace
}  // namespace arvelle::test
