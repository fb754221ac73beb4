#include "shell/gtk_page_window.hpp"

#include <algorithm>

namespace arvelle {

void WebkitWindow::eval_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<bool> WebkitWindow::devtools_open() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  if (!inspector) return std::nullopt;
  return webkit_web_inspector_get_web_view(inspector) != nullptr;
}

void WebkitWindow::open_devtools() {
  if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_)) webkit_web_inspector_show(inspector);
}

void WebkitWindow::close_devtools() {
  if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_)) webkit_web_inspector_close(inspector);
}

std::string WebkitWindow::title() {
  const char* title = gtk_window_get_title(window_);
  return title ? title : "";
}

void WebkitWindow::set_title(const std::string& title) { gtk_window_set_title(window_, title.c_str()); }

Window::Size WebkitWindow::inner_size() {
  GtkWidget* page = GTK_WIDGET(view_);
  return {gtk_widget_get_allocated_width(page), gtk_widget_get_allocated_height(page)};
}

void WebkitWindow::set_inner_size(Size size) {
  // The window holds the menu bar besides the page: it keeps what it has
  // around the page now.
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  const Size page = inner_size();
  gtk_window_resize(window_, size.width + std::max(0, width - page.width),
                    size.height + std::max(0, height - page.height));
}

Window::State WebkitWindow::state() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  return {(flags & GDK_WINDOW_STATE_ICONIFIED) != 0, (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0,
          (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0};
}

void WebkitWindow::minimize() { gtk_window_iconify(window_); }

void WebkitWindow::set_maximized(bool maximized) {
  if (maximized)
    gtk_window_maximize(window_);
  else
    gtk_window_unmaximize(window_);
}

void WebkitWindow::set_fullscreen(bool fullscreen) {
  if (fullscreen)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
}

// Not through GTK's close request, which a modal dialog would swallow.
void WebkitWindow::close() { close_(); }

}  // namespace arvelle
