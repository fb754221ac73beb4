// The window "main" as the backend sees it: its GTK window and the web
// view of the page, for the menu handler and the page's window operations.
#pragma once

#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/platform.hpp"

namespace arvelle {

class WebkitWindow : public Window {
 public:
  // `close` ends the application, as closing the window does.
  WebkitWindow(GtkWindow* window, WebKitWebView* view, std::function<void()> close);
  ~WebkitWindow() override;
  WebkitWindow(const WebkitWindow&) = delete;
  WebkitWindow& operator=(const WebkitWindow&) = delete;
  void eval_script(const std::string& script) override;
  std::optional<bool> devtools_open() override;
  void open_devtools() override;
  void close_devtools() override;

  std::string title() override;
  void set_title(const std::string& title) override;
  Size inner_size() override;
  Status set_inner_size(Size size) override;
  State state() override;
  void minimize() override;
  void set_maximized(bool maximized) override;
  void set_fullscreen(bool fullscreen) override;
  void close() override;

 private:
  static void on_page_allocated(GtkWidget* page, GdkRectangle* allocation, gpointer self);

  GtkWindow* window_;
  WebKitWebView* view_;
  std::function<void()> close_;
  gulong allocated_handler_ = 0;
  WebKitWebView* watched_view_ = nullptr;
  // A resize reaches the page only once the window system has answered
  // it. Until the page is laid out at another size than it had when asked,
  // the size asked for is the page's size.
  std::optional<Size> asked_;
  Size size_when_asked_;
};

}  // namespace arvelle
