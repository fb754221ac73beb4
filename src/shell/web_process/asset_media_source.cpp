// The page's <video> and <audio> play asset addresses through this media
// source: WebKit's media player hands each address to GStreamer, which
// knows no custom scheme, so the web extension adds a source element for
// the "asset" protocol. It asks the backend for the file behind the
// address, which the backend opens and judges exactly as a request of the
// asset scheme, and reads the descriptor it is handed, with pread at the
// offsets the player seeks to. It never opens a path.
//
// The player starts the element on the web process's main thread and
// waits there until it has started, so the question cannot go as a user
// message (those are sent and answered on that thread): it goes over a
// socket that the backend handed over as the page began, and the backend
// answers it on a thread of its own.
#include "shell/web_process/asset_media_source.hpp"

#include <gio/gunixfdlist.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "shell/page_reader_protocol.hpp"

namespace {

using namespace arvelle;

// The channel to the backend that this web process asks for its files
// over, once the backend has handed it over; one question and its answer
// at a time.
struct Channel {
  std::mutex mutex;
  int fd = -1;
};
// How long the player waits for the backend to open a file.
constexpr int kAnswerSeconds = 10;
Channel& channel() {
  static auto* only = new Channel;
  return *only;
}

struct AssetSource {
  GstBaseSrc parent;
  gchar* uri;
  // Under the object's lock: the open file and its size.
  int fd;
  guint64 size;
};
struct AssetSourceClass {
  GstBaseSrcClass parent;
};

void uri_handler_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(AssetSource, asset_source, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, uri_handler_init))

GstStaticPadTemplate source_pad = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

AssetSource* as_source(gpointer p) { return reinterpret_cast<AssetSource*>(p); }

// Asks the backend for the file behind `path`: its descriptor and size, or
// the backend's refusal. Runs on whatever thread starts the element, the
// web process's main thread among them, so it never waits for that thread.
std::string ask_for(const std::string& path, int& fd, guint64& size) {
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  if (c.fd < 0) return "the backend has not opened its file channel to the page";
  // An empty packet would read as the channel's end.
  if (path.empty()) return kAssetPathMalformed;
  if (path.size() > kMostAssetQuestion) return kAssetPathTooLong;
  ssize_t sent;
  do sent = ::send(c.fd, path.data(), path.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::string("the backend's file channel is closed: ") + g_strerror(errno);
  char answer[sizeof(guint64) + 512];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{answer, sizeof answer};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do got = ::recvmsg(c.fd, &message, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // A late answer would be taken for the next question's: the channel
    // goes, and the page's media with it.
    ::close(std::exchange(c.fd, -1));
    return "the backend did not answer within " + std::to_string(kAnswerSeconds) + " s";
  }
  if (got <= 0) return "the backend's file channel is closed";
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h))
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
  if (static_cast<size_t>(got) < sizeof size) return "the backend's answer is malformed";
  std::memcpy(&size, answer, sizeof size);
  std::string refusal(answer + sizeof size, static_cast<size_t>(got) - sizeof size);
  if (refusal.empty() && fd < 0) return "the file was handed over malformed";
  if (!refusal.empty() && fd >= 0) ::close(std::exchange(fd, -1));
  return refusal;
}

// The address's path, still percent-encoded.
std::string encoded_path(const gchar* uri) {
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (!parsed) return {};
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  return path;
}

gboolean source_start(GstBaseSrc* base) {
  AssetSource* source = as_source(base);
  GST_OBJECT_LOCK(source);
  const std::string path = encoded_path(source->uri);
  GST_OBJECT_UNLOCK(source);
  int fd = -1;
  guint64 size = 0;
  const std::string refusal = ask_for(path, fd, size);
  if (!refusal.empty()) {
    GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("%s", refusal.c_str()), (nullptr));
    return FALSE;
  }
  GST_OBJECT_LOCK(source);
  source->fd = fd;
  source->size = size;
  GST_OBJECT_UNLOCK(source);
  return TRUE;
}

gboolean source_stop(GstBaseSrc* base) {
  AssetSource* source = as_source(base);
  GST_OBJECT_LOCK(source);
  const int fd = std::exchange(source->fd, -1);
  source->size = 0;
  GST_OBJECT_UNLOCK(source);
  if (fd >= 0) ::close(fd);
  return TRUE;
}

gboolean source_size(GstBaseSrc* base, guint64* size) {
  AssetSource* source = as_source(base);
  GST_OBJECT_LOCK(source);
  const bool open = source->fd >= 0;
  *size = source->size;
  GST_OBJECT_UNLOCK(source);
  return open;
}

gboolean source_seekable(GstBaseSrc*) { return TRUE; }

GstFlowReturn source_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
  AssetSource* source = as_source(base);
  GST_OBJECT_LOCK(source);
  const int fd = source->fd;
  GST_OBJECT_UNLOCK(source);
  if (fd < 0) return GST_FLOW_FLUSHING;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  size_t done = 0;
  int failure = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, map.data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  gst_buffer_unmap(buffer, &map);
  if (failure != 0) {
    GST_ELEMENT_ERROR(base, RESOURCE, READ, ("%s", g_strerror(failure)), (nullptr));
    return GST_FLOW_ERROR;
  }
  if (done == 0) return GST_FLOW_EOS;
  gst_buffer_set_size(buffer, static_cast<gssize>(done));
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + done;
  return GST_FLOW_OK;
}

void source_finalize(GObject* object) {
  AssetSource* source = as_source(object);
  if (source->fd >= 0) ::close(source->fd);
  g_free(source->uri);
  G_OBJECT_CLASS(asset_source_parent_class)->finalize(object);
}

void asset_source_class_init(AssetSourceClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = source_finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &source_pad);
  gst_element_class_set_static_metadata(element, "Arvelle asset source", "Source/File",
                                        "Reads files behind asset addresses, opened by the backend", "Arvelle");
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  base->start = source_start;
  base->stop = source_stop;
  base->get_size = source_size;
  base->is_seekable = source_seekable;
  base->fill = source_fill;
}

void asset_source_init(AssetSource* source) {
  source->uri = nullptr;
  source->fd = -1;
  source->size = 0;
  // Reads of 64 KiB where the player leaves the size to the source.
  gst_base_src_set_blocksize(GST_BASE_SRC(source), 64 * 1024);
}

GstURIType handler_type(GType) { return GST_URI_SRC; }
const gchar* const* handler_protocols(GType) {
  static const gchar* const protocols[] = {kAssetScheme, nullptr};
  return protocols;
}
gchar* handler_uri(GstURIHandler* handler) {
  AssetSource* source = as_source(handler);
  GST_OBJECT_LOCK(source);
  gchar* uri = g_strdup(source->uri);
  GST_OBJECT_UNLOCK(source);
  return uri;
}
gboolean handler_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  AssetSource* source = as_source(handler);
  if (GST_STATE(source) > GST_STATE_READY) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the address cannot change while the file is read");
    return FALSE;
  }
  GST_OBJECT_LOCK(source);
  g_free(source->uri);
  source->uri = g_strdup(uri);
  GST_OBJECT_UNLOCK(source);
  return TRUE;
}
void uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = handler_type;
  handler->get_protocols = handler_protocols;
  handler->get_uri = handler_uri;
  handler->set_uri = handler_set_uri;
}

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "arvelleassetsrc", GST_RANK_PRIMARY, asset_source_get_type());
}

}  // namespace

// This module is a GStreamer plugin as well as the web extension: the
// backend names its folder in GST_PLUGIN_PATH, so GStreamer knows the
// source from its registry and loads it (this very module, already loaded
// by WebKit) only when the page first plays an asset address; a page that
// plays nothing never starts GStreamer.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, arvelle_page_reader, "Arvelle's asset media source",
                  plugin_init, "1.0", "Proprietary", "arvelle", "Arvelle")

namespace arvelle {

void asset_media_source_page(WebKitWebPage* page) {
  // Asked for as the page begins, on the main thread, which answers come
  // to; the first channel handed over serves the process.
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kAssetChannelMessage, nullptr), nullptr,
      [](GObject* page, GAsyncResult* result, gpointer) {
        WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
        if (!reply) return;
        GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
        const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
        g_object_unref(reply);
        if (fd < 0) return;
        // The player waits on the page's main thread: never without bound.
        const timeval patience{kAnswerSeconds, 0};
        Channel& c = channel();
        std::lock_guard lock(c.mutex);
        if (c.fd < 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) == 0)
          c.fd = fd;
        else
          ::close(fd);
      },
      nullptr);
}

}  // namespace arvelle
