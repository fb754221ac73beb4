// The window shell: one GTK window "main" with the menu bar and the web view
// of the embedded page. The GTK main loop owns the main thread; worker
// threads never touch GTK or WebKit but hand their answers and events to
// the loop through post().
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/app.hpp"
#include "core/startup.hpp"
#include "shell/gtk_page_window.hpp"
#include "shell/webkit_bridge.hpp"
#include "shell/webkit_page.hpp"
#include "shell/xdg_paths.hpp"

namespace arvelle {

struct WindowConfig {
  const char* label = "main";
  const char* title = "Arvelle";
  int width = 1280;  // of the page, below the menu bar
  int height = 800;
  int min_width = 800;
  int min_height = 520;
};

inline constexpr const char* kNoDisplayMessage =
    "arvelle: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset or unreachable); "
    "run `arvelle --headless` for the JSON-lines bridge";

class GtkWindowShell final : public Shell {
 public:
  // GTK must be initialised already.
  explicit GtkWindowShell(const StartupConfig& config, PageSource page = embedded_page());
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  // The start-up up to the event loop: managed state, facilities, the
  // window with its page loading, the setup hook, the menu; then the window
  // is shown. Page messages wait in the loop until this has returned; work
  // given to after_page_loaded waits for the page's load.
  Status start();
  // Runs the main loop; returns only if it is quit.
  int run();

  App& app() { return *app_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  GtkWidget* menu_bar() const { return menu_bar_; }

  void post(std::function<void()> task) override;
  Window* window(std::string_view label) override;
  [[noreturn]] void exit(int code) override;
  void emit(std::string_view name, const OJson& payload) override;
  void after_page_loaded(std::function<void()> task) override;

  // How long work left for after the page's load waits at most.
  static constexpr unsigned kPageLoadDeadlineSeconds = 10;

 private:
  void drain();
  // Ends the application as Quit does. Main thread.
  [[noreturn]] void close_application();
  void watch_closing();
  void watch_page_load();
  void page_loaded();

  const StartupConfig& config_;
  WindowConfig window_config_;
  PageSource page_;
  XdgPaths paths_;
  std::unique_ptr<App> app_;
  std::unique_ptr<WebkitBridge> bridge_;
  std::unique_ptr<WebkitWindow> page_window_;
  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;

  bool page_loaded_ = false;
  std::vector<std::function<void()>> after_load_;
  guint load_deadline_ = 0;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
};

}  // namespace arvelle
