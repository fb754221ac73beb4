#include "shell/gtk_page_window.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace arvelle {
namespace {

// GDK makes no window wider or higher than this: X11 and cairo keep
// coordinates within 16 signed bits.
constexpr int kLargestWindowSide = 32767;

constexpr const char* kWindowTooLarge =
    "the window, with its menu bar and frame, is at most {} (what its screen shows): the page can be at most {}";

bool same(Window::Size a, Window::Size b) { return a.width == b.width && a.height == b.height; }

std::string dimensions(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// The part of the window's monitor that windows may take (the screen less
// its panels and docks), as the window manager tells it.
std::optional<GdkRectangle> work_area(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

WebkitWindow::WebkitWindow(GtkWindow* window, WebKitWebView* view, std::function<void()> close)
    : window_(window), view_(view), close_(std::move(close)) {
  allocated_handler_ = g_signal_connect(view_, "size-allocate", G_CALLBACK(on_page_allocated), this);
  // The page may go before this object: the pointer then becomes null.
  watched_view_ = view_;
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&watched_view_));
}

WebkitWindow::~WebkitWindow() {
  if (!watched_view_) return;
  g_signal_handler_disconnect(watched_view_, allocated_handler_);
  g_object_remove_weak_pointer(G_OBJECT(watched_view_), reinterpret_cast<gpointer*>(&watched_view_));
}

void WebkitWindow::on_page_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<WebkitWindow*>(data);
  if (self->asked_ && !same({allocation->width, allocation->height}, self->size_when_asked_)) self->asked_.reset();
}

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
  if (asked_) return *asked_;
  GtkWidget* page = GTK_WIDGET(view_);
  return {gtk_widget_get_allocated_width(page), gtk_widget_get_allocated_height(page)};
}

Status WebkitWindow::set_inner_size(Size size) {
  GtkWidget* page = GTK_WIDGET(view_);
  const Size laid_out{gtk_widget_get_allocated_width(page), gtk_widget_get_allocated_height(page)};
  // The window holds the menu bar besides the page: it keeps what it has
  // around the page now. Its own window may be larger still, by the
  // shadows of decorations that GTK draws itself.
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  const int around_width = std::max(0, width - laid_out.width);
  const int around_height = std::max(0, height - laid_out.height);
  // On the screen it takes the window manager's frame besides.
  int outer_width = width, outer_height = height;
  int framed_width = width, framed_height = height;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
    outer_width = std::max(width, gdk_window_get_width(gdk));
    outer_height = std::max(height, gdk_window_get_height(gdk));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    framed_width = std::max(outer_width, frame.width);
    framed_height = std::max(outer_height, frame.height);
  }
  // A page larger than the screen shows is never seen whole, and WebKit
  // keeps buffers for all of it, gigabytes at the largest size GDK makes.
  int largest_width = kLargestWindowSide - std::max(0, outer_width - laid_out.width);
  int largest_height = kLargestWindowSide - std::max(0, outer_height - laid_out.height);
  int window_width = kLargestWindowSide, window_height = kLargestWindowSide;
  if (const auto area = work_area(window_)) {
    window_width = std::min(window_width, area->width);
    window_height = std::min(window_height, area->height);
    largest_width = std::min(largest_width, area->width - std::max(0, framed_width - laid_out.width));
    largest_height = std::min(largest_height, area->height - std::max(0, framed_height - laid_out.height));
  }
  // The page does not become smaller than its minimum, which a small
  // screen cannot take from it either.
  int min_width = 0, min_height = 0;
  gtk_widget_get_size_request(page, &min_width, &min_height);
  largest_width = std::max(largest_width, min_width);
  largest_height = std::max(largest_height, min_height);
  if (size.width > largest_width || size.height > largest_height)
    return fail(format_message(kWindowTooLarge, dimensions(window_width, window_height),
                               dimensions(largest_width, largest_height)));

  const Size expected{std::max(size.width, min_width), std::max(size.height, min_height)};
  gtk_window_resize(window_, size.width + around_width, size.height + around_height);
  // A maximised or full-screen window keeps its size; GTK applies the new
  // one when it is restored.
  const State now = state();
  if (now.maximized || now.fullscreen || same(expected, laid_out)) {
    asked_.reset();
  } else {
    if (!asked_) size_when_asked_ = laid_out;
    asked_ = expected;
  }
  return {};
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
