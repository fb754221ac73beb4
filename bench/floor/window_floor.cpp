/*
 * Serves the floor window's page and one chosen file over the custom "floor" scheme, and answers
 * the page's script messages two ways. on_request picks between the built-in page and a byte range
 * of the file, which a PartStream then reads with pread as WebKit pulls from it. Messages to
 * "floor" are echoed back at once on the main thread. Messages to "floor_thread" are queued under
 * mutex_ for a worker thread, which hands each one back to the GTK main loop through an idle
 * source to be answered there. The destructor stops and joins the worker before the window and
 * context go.
 */
#include "window_floor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace floor_page {
namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Floor</title></head>
<body><p>Floor</p>
<script>window.webkit.messageHandlers.floor.postMessage("ready");</script>
</body></html>)";

// A part of a file as a stream: each read is a pread at the part's next
// offset; GIO runs the reads on its own threads.
struct PartStream {
  GInputStream parent;
  int fd;
  // offset is the next file position to read and left is the bytes still owed, so the pair walks
  // the requested range down to zero.
  guint64 offset, left;
};
struct PartStreamClass {
  GInputStreamClass parent_class;
};
GType part_stream_get_type();
G_DEFINE_TYPE(PartStream, part_stream, G_TYPE_INPUT_STREAM)

gssize part_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<PartStream*>(stream);
  // Once the range is used up a read returns 0, the end of the stream.
  if (!self->left) return 0;
  ssize_t n;
  // Reads at most what is left of the range and retries when a signal interrupts pread; pread
  // takes its position explicitly, so no file offset is moved or shared.
  do n = ::pread(self->fd, buffer, std::min<guint64>(count, self->left), static_cast<off_t>(self->offset));
  while (n < 0 && errno == EINTR);
  // A zero or failed read while bytes are still owed means the file is shorter than when it was
  // measured, so it becomes an error and not a short stream.
  if (n <= 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended early");
    return -1;
  }
  self->offset += static_cast<guint64>(n);
  self->left -= static_cast<guint64>(n);
  return n;
}
void part_stream_finalize(GObject* object) {
  ::close(reinterpret_cast<PartStream*>(object)->fd);
  G_OBJECT_CLASS(part_stream_parent_class)->finalize(object);
}
void part_stream_class_init(PartStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = part_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = part_stream_read;
}
// -1 marks a stream that has not been given a descriptor yet; on_request hands one over and
// finalize closes it.
void part_stream_init(PartStream* self) { self->fd = -1; }

void serve_page(WebKitURISchemeRequest* request) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

}  // namespace

void FloorWindow::on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* self = static_cast<FloorWindow*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Any path other than /file, or no file set through serve_file, gets the page.
  if (!path || std::string(path) != "/file" || self->file_.empty()) return serve_page(request);
  const int fd = ::open(self->file_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<guint64>(st.st_size);
  // last starts at the final byte; an empty file keeps last at 0, and length comes out as 0 below.
  guint64 first = 0, last = size ? size - 1 : 0;
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
  // A range counts only with both numbers, first no greater than last, and first inside the file.
  // With a 1000-byte file, "bytes=100-5000" gives first 100, last 5000 and part true, while
  // "bytes=100-" matches one number, so the whole file goes out with 200.
  const bool part = range && std::sscanf(range, "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2 && first <= last &&
                    first < size;
  // sscanf may have written first and last even when the range was refused, so both are reset to
  // the whole file.
  if (!part) first = 0, last = size ? size - 1 : 0;
  // Clamps an end past the file: in the example above last becomes 999 and length 900, sent with
  // status 206.
  last = std::min(last, size ? size - 1 : 0);
  const guint64 length = size ? last - first + 1 : 0;
  auto* stream = static_cast<PartStream*>(g_object_new(part_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = first;
  stream->left = length;
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  webkit_uri_scheme_response_set_status(response, part ? 206 : 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  // Sends back the page's own origin, so the page's script passes the CORS check for a scheme
  // registered as CORS-enabled.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

FloorWindow::FloorWindow(std::function<void()> on_first_message, const char* extensions_dir)
    : on_first_message_(std::move(on_first_message)) {
  context_ = webkit_web_context_new();
  if (extensions_dir) webkit_web_context_set_web_extensions_directory(context_, extensions_dir);
  // this is the handler's user data, with no destroy function, so the window must outlive the
  // context, which the destructor releases last.
  webkit_web_context_register_uri_scheme(context_, kScheme, on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Both handler names are registered to take replies, so each handler settles the page's
  // postMessage with a value.
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::floor_thread", G_CALLBACK(on_thread_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor_thread", nullptr);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, "floor://localhost/index.html");
  gtk_widget_show_all(window_);
}

FloorWindow::~FloorWindow() {
  // The worker is stopped and joined first, since it reads this object's queue and flags.
  if (worker_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      // stopping_ is set under the mutex so the worker's wait predicate cannot miss it between
      // checking and sleeping.
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }
  gtk_widget_destroy(window_);
  g_object_unref(context_);
}

gboolean FloorWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* self = static_cast<FloorWindow*>(data);
  // arrivals_ is written only here and in on_thread_message, both on the main thread, so it takes
  // no lock.
  self->arrivals_.push_back(Clock::now());
  webkit_script_message_reply_return_value(reply, value);
  // messages_ counts only "floor" messages; the post-increment compares the old count, so the
  // callback runs on the first one alone.
  if (self->messages_++ == 0 && self->on_first_message_) self->on_first_message_();
  return TRUE;
}

gboolean FloorWindow::on_thread_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) {
  auto* self = static_cast<FloorWindow*>(data);
  self->arrivals_.push_back(Clock::now());
  // The added references keep the reply and the value alive until the idle callback answers and
  // releases them on the main thread.
  auto* pending = new Pending{self, webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(value))};
  {
    std::lock_guard lock(self->mutex_);
    // The worker starts lazily, under the same lock as the queue push.
    if (!self->worker_.joinable()) self->worker_ = std::thread([self] { self->worker_loop(); });
    self->queue_.push_back(pending);
  }
  self->wake_.notify_one();
  // TRUE tells WebKit the reply is this handler's to give, here given later through the worker.
  return TRUE;
}

void FloorWindow::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // stopping_ is checked before the queue, so a stop ends the loop even with messages still
    // queued.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Pending* pending = queue_.front();
    queue_.pop_front();
    // The lock is dropped while the answer is scheduled, so the main thread can queue more
    // meanwhile.
    lock.unlock();
    // The idle source runs the answer on the default main context, where WebKit objects are used;
    // the worker itself never calls WebKit.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          webkit_script_message_reply_return_value(p->reply, p->value);
          webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->value);
          delete p;
          return G_SOURCE_REMOVE;
        },
        pending, nullptr);
    lock.lock();
  }
}

}  // namespace floor_page
