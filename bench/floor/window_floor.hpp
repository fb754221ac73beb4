// The floor the window is measured against: the least a GTK + WebKitGTK
// program does to show a page of its own and hear from it. One window, one
// page served by a custom scheme, one script-message handler that answers
// at once. Nothing of the backend is linked in.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <vector>

namespace floor_page {

using Clock = std::chrono::steady_clock;

// The page posts "ready" once when its script runs; every later message is
// answered with its own value. `on_message` sees each message's arrival.
class FloorWindow {
 public:
  explicit FloorWindow(std::function<void()> on_first_message = {});
  ~FloorWindow();
  FloorWindow(const FloorWindow&) = delete;
  FloorWindow& operator=(const FloorWindow&) = delete;

  WebKitWebView* view() const { return view_; }
  bool heard_from_page() const { return messages_ > 0; }
  // When each message of the page arrived, since the last clear.
  std::vector<Clock::time_point>& arrivals() { return arrivals_; }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);

  std::function<void()> on_first_message_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  long messages_ = 0;
  std::vector<Clock::time_point> arrivals_;
};

}  // namespace floor_page
