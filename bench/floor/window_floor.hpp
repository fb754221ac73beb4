// The floor the window is measured against: the least a GTK + WebKitGTK
// program does to show a page of its own and hear from it. One window, one
// page served by a custom scheme, one script-message handler that answers
// at once. Nothing of the backend is linked in.
//
// The scheme also serves one file at floor://localhost/file, the part a
// Range header asks for (or the whole), each part read with pread from a
// descriptor of its own on GIO's threads: the least a page's read of a file
// in parts through a custom scheme takes. With a web extension folder, the
// page's web process also loads the extensions there (floor_reader.cpp).
//
// A second handler, "floor_thread", answers the same way after the two
// thread hand-offs a command run off the main thread takes: the message
// goes to a worker thread (a mutex, a condition variable, a std::thread)
// and comes back to the GTK main loop (an idle source) to be answered.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace floor_page {

using Clock = std::chrono::steady_clock;

// The page posts "ready" once when its script runs; every later message is
// answered with its own value. `on_message` sees each message's arrival.
class FloorWindow {
 public:
  explicit FloorWindow(std::function<void()> on_first_message = {}, const char* extensions_dir = nullptr);
  ~FloorWindow();
  FloorWindow(const FloorWindow&) = delete;
  FloorWindow& operator=(const FloorWindow&) = delete;

  WebKitWebView* view() const { return view_; }
  // The file served at floor://localhost/file.
  void serve_file(std::string path) { file_ = std::move(path); }
  static constexpr const char* kOrigin = "floor://localhost";
  bool heard_from_page() const { return messages_ > 0; }
  // When each message of the page arrived (either handler), since the last clear.
  std::vector<Clock::time_point>& arrivals() { return arrivals_; }

 private:
  struct Pending {
    FloorWindow* window;
    WebKitScriptMessageReply* reply;
    JSCValue* value;
  };
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_thread_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  void worker_loop();

  static void on_request(WebKitURISchemeRequest* request, gpointer self);

  std::function<void()> on_first_message_;
  std::string file_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  long messages_ = 0;
  std::vector<Clock::time_point> arrivals_;

  // The worker, started on the first message for it. It only carries the
  // pending messages back; WebKit objects are touched on the main thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending*> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace floor_page
