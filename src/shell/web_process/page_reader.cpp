// The page's file reader, a WebKit web extension of the application's own:
// WebKit loads it into the page's web process. The backend opens and judges
// each file the page reads whole and hands the open descriptor over in a
// message, under a handle drawn for that one read; the page's bridge then
// has the file read here, with pread, straight into the array it made. This
// code never opens a path: it reads only descriptors handed over, each once.
//
// Only the top frame of the application's own page gets the reader, before
// any script of the page runs, and the bridge's page script takes it away
// from the window at once: no frame of another origin, and no later script,
// has anything to call, whatever it knows.
//
// The page stays responsive while a large file is read: the reads go in
// bounded slices when the web process's loop is otherwise idle, so the
// page's own work comes first, and several files are read by turns.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include <webkit2/webkit-web-extension.h>

#include "shell/page_reader_protocol.hpp"
#include "shell/webkit_page.hpp"

namespace {

using namespace arvelle;

// One slice of reading takes about this long at most, plus one read.
constexpr gint64 kSliceMicroseconds = 8000;
constexpr size_t kReadBytes = size_t{1} << 20;
// Files handed over that the page has not read yet; a page that asks for
// far more than it reads is refused more.
constexpr size_t kMostHeld = 64;

bool on_page_origin(const char* uri) {
  const std::string_view text = uri ? uri : "";
  const std::string_view origin = kPageOrigin;
  return text.substr(0, origin.size()) == origin && (text.size() == origin.size() || text[origin.size()] == '/');
}

struct Held {
  std::string handle;
  int fd;
  uint64_t size;
};

struct Reading {
  int fd;
  uint64_t size;
  uint64_t done = 0;
  JSCValue* bytes;   // the page's Uint8Array
  JSCValue* settle;  // the page's callback
};

// What one page's reader holds: the files handed over and not yet read,
// and the reads under way. Lives as long as the page.
struct PageReader {
  std::deque<Held> held;
  std::deque<Reading*> reading;
  guint slices = 0;  // the idle source that reads, while there are reads
  // The window's own setTimeout, taken before any script of the page ran.
  JSCValue* set_timeout = nullptr;

  ~PageReader() { forget_all(); }

  // The page's document is gone (or the page): nothing it asked for is
  // read, and nobody is told.
  void forget_all() {
    for (Held& h : held) ::close(h.fd);
    held.clear();
    for (Reading* r : reading) release(r);
    reading.clear();
    if (slices) g_source_remove(std::exchange(slices, 0));
    if (set_timeout) g_object_unref(std::exchange(set_timeout, nullptr));
  }

  static void release(Reading* r) {
    ::close(r->fd);
    g_object_unref(r->bytes);
    g_object_unref(r->settle);
    delete r;
  }
};

// Calls the page's settle() with nothing (done) or a message. It is called
// from a timer of the page's window, so that the page's promise reactions
// run as after any task of the page.
void settle(const PageReader& reader, JSCValue* callback, const char* message) {
  if (!reader.set_timeout) return;
  JSCContext* context = jsc_value_get_context(callback);
  JSCValue* answer = message ? jsc_value_new_string(context, message) : jsc_value_new_undefined(context);
  JSCValue* result = jsc_value_function_call(reader.set_timeout, JSC_TYPE_VALUE, callback, G_TYPE_INT, 0,
                                             JSC_TYPE_VALUE, answer, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(answer);
  jsc_context_clear_exception(context);
}

void finish(const PageReader& reader, Reading* r, const char* message) {
  settle(reader, r->settle, message);
  PageReader::release(r);
}

enum class Step { More, Done, Failed };

// One read of up to kReadBytes at the read's offset, into the array as it
// stands now (its memory is looked up afresh for each read).
Step read_some(Reading& r, std::string& error) {
  gsize length = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(r.bytes, &length));
  if (length != r.size || !data) {
    error = "the page's array for the file is gone";
    return Step::Failed;
  }
  if (r.done == r.size) return Step::Done;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, r.size - r.done));
  ssize_t n;
  do n = ::pread(r.fd, data + r.done, want, static_cast<off_t>(r.done));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = std::strerror(errno);
    return Step::Failed;
  }
  if (n == 0) {
    error = kFileGotShorter;
    return Step::Failed;
  }
  r.done += static_cast<uint64_t>(n);
  return r.done == r.size ? Step::Done : Step::More;
}

gboolean read_slice(gpointer data) {
  auto* reader = static_cast<PageReader*>(data);
  const gint64 until = g_get_monotonic_time() + kSliceMicroseconds;
  while (!reader->reading.empty() && g_get_monotonic_time() < until) {
    Reading* r = reader->reading.front();
    reader->reading.pop_front();
    std::string error;
    switch (read_some(*r, error)) {
      case Step::More: reader->reading.push_back(r); break;
      case Step::Done: finish(*reader, r, nullptr); break;
      case Step::Failed: finish(*reader, r, error.c_str()); break;
    }
  }
  if (!reader->reading.empty()) return G_SOURCE_CONTINUE;
  reader->slices = 0;
  return G_SOURCE_REMOVE;
}

// reader(handle, bytes, settle), called by the page's bridge.
void read_file(const char* handle, JSCValue* bytes, JSCValue* settle_fn, gpointer data) {
  auto* reader = static_cast<PageReader*>(data);
  if (!jsc_value_is_function(settle_fn)) return;
  const std::string_view asked = handle ? handle : "";
  auto it = std::find_if(reader->held.begin(), reader->held.end(), [&](const Held& h) { return h.handle == asked; });
  if (it == reader->held.end()) return settle(*reader, settle_fn, kNotHandedOver);
  const Held file = *it;
  reader->held.erase(it);
  if (jsc_value_is_null(bytes) || jsc_value_is_undefined(bytes)) {
    ::close(file.fd);
    return settle(*reader, settle_fn, nullptr);
  }
  if (!jsc_value_is_typed_array(bytes) || jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8 ||
      jsc_value_typed_array_get_length(bytes) != file.size) {
    ::close(file.fd);
    return settle(*reader, settle_fn, "the file is read into a Uint8Array of its size");
  }
  auto* r = new Reading{file.fd, file.size, 0, JSC_VALUE(g_object_ref(bytes)), JSC_VALUE(g_object_ref(settle_fn))};
  reader->reading.push_back(r);
  if (!reader->slices) reader->slices = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, read_slice, reader, nullptr);
}

PageReader* reader_of(WebKitWebPage* page) {
  return static_cast<PageReader*>(g_object_get_data(G_OBJECT(page), "arvelle-page-reader"));
}

void reply(WebKitUserMessage* message, const char* error) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(kReadHandOverMessage, g_variant_new_string(error ? error : "")));
}

// A file handed over by the backend: held under its handle until the page
// reads it.
gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kReadHandOverMessage) != 0) return FALSE;
  PageReader* reader = reader_of(page);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!reader || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kReadHandOverFormat)) || !fds ||
      g_unix_fd_list_get_length(fds) != 1) {
    reply(message, "the file was handed over malformed");
    return TRUE;
  }
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // our own copy
  if (fd < 0) {
    reply(message, "the file handed over could not be taken");
    return TRUE;
  }
  if (!on_page_origin(webkit_web_page_get_uri(page))) {
    ::close(fd);
    reply(message, kNotThePage);
    return TRUE;
  }
  if (reader->held.size() >= kMostHeld) {
    ::close(fd);
    reply(message, kTooManyReads);
    return TRUE;
  }
  const gchar* handle = nullptr;
  guint64 size = 0;
  g_variant_get(parameters, "(&st)", &handle, &size);
  reader->held.push_back({handle, fd, size});
  reply(message, nullptr);
  return TRUE;
}

// A new document in a frame. The top frame's new document forgets what the
// last one asked for; when it is the application's page it gets the reader.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageReader* reader = reader_of(page);
  if (!reader) return;
  reader->forget_all();
  if (!on_page_origin(webkit_frame_get_uri(frame))) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  reader->set_timeout = jsc_context_get_value(context, "setTimeout");
  JSCValue* function = jsc_value_new_function(context, kReaderName, G_CALLBACK(read_file), reader, nullptr,
                                              G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(context, kReaderName, function);
  g_object_unref(function);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), "arvelle-page-reader", new PageReader,
                         [](gpointer data) { delete static_cast<PageReader*>(data); });
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  // The page's own world only: the reader writes into the page's arrays.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
