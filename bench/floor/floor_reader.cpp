// The floor's web extension: the least a WebKit web-process extension does
// to bring a file into an array the page made. Every frame's page world
// gets floorReadInto(bytes, path), which opens the path and reads the file
// with pread straight into the array, all in that one call. No handle, no
// check of the caller, no slices: none of what the application keeps.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <webkit2/webkit-web-extension.h>

namespace {

gboolean read_into(JSCValue* bytes, const char* path, gpointer) {
  gsize length = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(bytes, &length));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !data) return FALSE;
  gsize done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, data + done, std::min<gsize>(length - done, gsize{64} << 20), static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<gsize>(n);
  }
  ::close(fd);
  return done == length;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(context, "floorReadInto", G_CALLBACK(read_into), nullptr, nullptr,
                                              G_TYPE_BOOLEAN, 2, JSC_TYPE_VALUE, G_TYPE_STRING);
  jsc_context_set_value(context, "floorReadInto", function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
