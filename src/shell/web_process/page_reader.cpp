// The page's file reader, a WebKit web extension of the application's own:
// WebKit loads it into the page's web process. The backend opens and judges
// each file the page reads whole and hands the open descriptor over in a
// message, under a handle drawn for that one read; the page's bridge then
// has the file read here, with pread, straight into the array it made.
// This code never opens a path: it reads only descriptors handed over,
// each once.
//
// Only the top frame of the application's own page gets the reader, before
// any script of the page runs, and the bridge's page script takes it away
// from the window at once: no frame of another origin, and no later script,
// has anything to call, whatever it knows.
//
// The reads run on GLib's worker threads, so the page goes on meanwhile
// and several files are read at once. The array is the bridge's own until
// the file is in (no other script has it), the reader holds it alive, and
// once native code has taken its memory the engine neither moves that
// memory nor lets a script detach it: it stays the array's throughout.
// The page makes the array, not the reader, so that the engine counts its
// memory as the page's and collects it as soon as the page lets it go.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <webkit2/webkit-web-extension.h>

#include "shell/page_reader_protocol.hpp"
#include "shell/web_process/asset_media_source.hpp"
#include "shell/webkit_page.hpp"

namespace {

using namespace arvelle;

constexpr size_t kReadBytes = size_t{8} << 20;
// Files handed over that the page has not read yet; a page that asks for
// far more than it reads is refused more.
constexpr size_t kMostHeld = 64;

bool on_page_origin(const char* uri) {
  const std::string_view text = uri ? uri : "";
  const std::string_view origin = kPageOrigin;
  return text.substr(0, origin.size()) == origin && (text.size() == origin.size() || text[origin.size()] == '/');
}

struct PageReader;

// One file being read. The reading thread touches only the descriptor, the
// array's memory, the error and `stop`; the rest is the main thread's.
struct Reading {
  int fd = -1;
  JSCValue* bytes = nullptr;  // the array being filled
  char* data = nullptr;       // its memory
  size_t size = 0;
  std::string error;
  std::atomic<bool> stop{false};
  PageReader* owner = nullptr;  // none once the document that asked is gone
  JSCValue* settle = nullptr;
  JSCValue* set_timeout = nullptr;

  ~Reading() {
    if (fd >= 0) ::close(fd);
    if (bytes) g_object_unref(bytes);
    g_object_unref(settle);
    if (set_timeout) g_object_unref(set_timeout);
  }
};

struct Held {
  std::string handle;
  int fd;
  uint64_t size;
};

// What one page's reader holds: the files handed over and not yet read,
// and the reads under way. Lives as long as the page.
struct PageReader {
  std::deque<Held> held;
  std::set<Reading*> reading;
  // The window's own setTimeout, taken before any script of the page ran.
  JSCValue* set_timeout = nullptr;

  ~PageReader() { forget_all(); }

  // The page's document is gone (or the page): nothing it asked for is
  // read on, and nobody is told. A read under way stops at its next part
  // and is let go when its thread is done.
  void forget_all() {
    for (Held& h : held) ::close(h.fd);
    held.clear();
    for (Reading* r : reading) {
      r->owner = nullptr;
      r->stop = true;
    }
    reading.clear();
    if (set_timeout) g_object_unref(std::exchange(set_timeout, nullptr));
  }
};

// Calls the page's settle() or settle(message) from a timer of the page's
// window, so that the page's promise reactions run as after any task of
// the page.
void settle(JSCValue* set_timeout, JSCValue* callback, const char* error) {
  if (!set_timeout) return;
  JSCContext* context = jsc_value_get_context(callback);
  JSCValue* now = jsc_value_new_number(context, 0);
  JSCValue* message = error ? jsc_value_new_string(context, error) : jsc_value_new_undefined(context);
  JSCValue* parameters[] = {callback, now, message};
  JSCValue* result = jsc_value_function_callv(set_timeout, G_N_ELEMENTS(parameters), parameters);
  if (result) g_object_unref(result);
  g_object_unref(message);
  g_object_unref(now);
  jsc_context_clear_exception(context);
}

// The whole file into the memory, from the reading thread; the error, or
// nothing.
std::string read_whole(int fd, char* data, size_t size, const std::atomic<bool>& stop) {
  for (size_t done = 0; done < size;) {
    if (stop) return "the page let the file go";
    ssize_t n;
    do n = ::pread(fd, data + done, std::min(kReadBytes, size - done), static_cast<off_t>(done));
    while (n < 0 && errno == EINTR);
    if (n < 0) return g_strerror(errno);
    if (n == 0) return kFileGotShorter;
    done += static_cast<size_t>(n);
  }
  return {};
}

void read_on_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* r = static_cast<Reading*>(data);
  r->error = read_whole(r->fd, r->data, r->size, r->stop);
  g_task_return_boolean(task, TRUE);
}

// Back on the main thread: the page is told.
void on_read(GObject*, GAsyncResult*, gpointer data) {
  auto* r = static_cast<Reading*>(data);
  if (!r->owner) return delete r;
  r->owner->reading.erase(r);
  settle(r->set_timeout, r->settle, r->error.empty() ? nullptr : r->error.c_str());
  delete r;
}

// reader(handle, bytes, settle), called by the page's bridge: reads the
// file handed over under `handle` into `bytes`, a Uint8Array of the file's
// size that the bridge made and keeps to itself meanwhile, then calls
// settle(), or settle(message) when it could not. Without an array and a
// settle function the file is let go unread.
void read_file(const char* handle, JSCValue* bytes, JSCValue* settle_fn, gpointer data) {
  auto* reader = static_cast<PageReader*>(data);
  const std::string_view asked = handle ? handle : "";
  auto it = std::find_if(reader->held.begin(), reader->held.end(), [&](const Held& h) { return h.handle == asked; });
  const bool answerable = jsc_value_is_function(settle_fn);
  if (it == reader->held.end()) {
    if (answerable) settle(reader->set_timeout, settle_fn, kNotHandedOver);
    return;
  }
  const Held file = *it;
  reader->held.erase(it);
  if (!answerable || !jsc_value_is_typed_array(bytes)) return (void)::close(file.fd);
  if (jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8 ||
      jsc_value_typed_array_get_length(bytes) != file.size) {
    ::close(file.fd);
    return settle(reader->set_timeout, settle_fn, "the file is read into a Uint8Array of its size");
  }
  auto* r = new Reading;
  r->fd = file.fd;
  r->owner = reader;
  r->settle = JSC_VALUE(g_object_ref(settle_fn));
  r->set_timeout = reader->set_timeout ? JSC_VALUE(g_object_ref(reader->set_timeout)) : nullptr;
  // Held until the read is done; once native code has its memory, the
  // engine neither moves it nor lets a script detach it.
  r->bytes = JSC_VALUE(g_object_ref(bytes));
  gsize length = 0;
  r->data = static_cast<char*>(jsc_value_typed_array_get_data(r->bytes, &length));
  r->size = static_cast<size_t>(file.size);
  if (length != r->size || (!r->data && r->size > 0)) {
    settle(r->set_timeout, settle_fn, "the page's array for the file cannot be filled");
    return delete r;
  }
  reader->reading.insert(r);
  GTask* task = g_task_new(nullptr, nullptr, on_read, r);
  g_task_set_task_data(task, r, nullptr);
  g_task_run_in_thread(task, read_on_thread);
  g_object_unref(task);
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
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a copy of our own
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
  asset_media_source_page(page);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  // The page's own world only: the reader fills the page's arrays.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}

