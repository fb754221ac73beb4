#include "shell/webkit_file_scheme.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <webkit2/webkit2.h>

#include "core/text.hpp"
#include "shell/file_reads.hpp"
#include "shell/webkit_asset_scheme.hpp"
#include "shell/webkit_page.hpp"

namespace arvelle {
namespace {

constexpr const char* kNotThisPage = "The file bridge is not available to this page";
constexpr const char* kOnlyGet = "The file bridge answers GET requests only, not {}";
constexpr const char* kNotOpen = "This file is not open for reading";
constexpr const char* kShorter = "the file got shorter while it was read";

// ---- a part of an open file as a stream ----
//
// GInputStream runs a stream's blocking reads on its own threads, so the
// main loop never waits for the disk; each read is a pread at the part's
// next offset, and the open file stays open while the stream lives.

struct PartStream {
  GInputStream parent;
  std::shared_ptr<const OpenedRead>* file;
  uint64_t offset;
  uint64_t left;
};

struct PartStreamClass {
  GInputStreamClass parent_class;
};

GType part_stream_get_type();
G_DEFINE_TYPE(PartStream, part_stream, G_TYPE_INPUT_STREAM)

gssize part_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<PartStream*>(stream);
  if (self->left == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(count, self->left));
  ssize_t n;
  do n = ::pread((*self->file)->fd.get(), buffer, want, static_cast<off_t>(self->offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), std::strerror(err));
    return -1;
  }
  if (n == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, kShorter);
    return -1;
  }
  self->offset += static_cast<uint64_t>(n);
  self->left -= static_cast<uint64_t>(n);
  return n;
}

void part_stream_finalize(GObject* object) {
  delete reinterpret_cast<PartStream*>(object)->file;
  G_OBJECT_CLASS(part_stream_parent_class)->finalize(object);
}

void part_stream_class_init(PartStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = part_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = part_stream_read;
}

void part_stream_init(PartStream* self) {
  self->file = nullptr;
  self->offset = 0;
  self->left = 0;
}

GInputStream* part_stream_new(std::shared_ptr<const OpenedRead> file, uint64_t offset, uint64_t length) {
  auto* stream = static_cast<PartStream*>(g_object_new(part_stream_get_type(), nullptr));
  stream->file = new std::shared_ptr<const OpenedRead>(std::move(file));
  stream->offset = offset;
  stream->left = length;
  return G_INPUT_STREAM(stream);
}

// ---- answers ----

void answer(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* body, uint64_t length,
            const char* type, const std::string& range, const char* allow = nullptr) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The page scheme is local, so WebKit takes the page's own requests for
  // cross-origin ones; the page's origin, and it alone, may read the answer.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  if (!range.empty()) soup_message_headers_append(headers, "Content-Range", range.c_str());
  if (allow) soup_message_headers_append(headers, "Allow", allow);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void refuse(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& text,
            const char* allow = nullptr) {
  GInputStream* body = g_memory_input_stream_new_from_data(g_memdup2(text.data(), text.size()), text.size(), g_free);
  answer(request, status, reason, body, text.size(), "text/plain; charset=utf-8", "", allow);
  g_object_unref(body);
}

const char* header(SoupMessageHeaders* headers, const char* name) {
  return headers ? soup_message_headers_get_one(headers, name) : nullptr;
}

// The request comes from the page's own view, showing the page's origin,
// from a document of that origin (a fetch of another origin says so in its
// Origin header), with the launch's token.
bool from_own_page(WebKitURISchemeRequest* request, const FileScheme& scheme) {
  if (!scheme.view || webkit_uri_scheme_request_get_web_view(request) != scheme.view) return false;
  const char* shown = webkit_web_view_get_uri(scheme.view);
  if (!shown || !is_page_uri(shown)) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (const char* origin = header(headers, "Origin"); origin && std::strcmp(origin, kPageOrigin) != 0) return false;
  if (const char* referrer = header(headers, "Referer"); referrer && !is_page_uri(referrer)) return false;
  const char* token = header(headers, kTokenHeader);
  return token && !scheme.token.empty() && scheme.token == token;
}

}  // namespace

void serve_file_read(WebKitURISchemeRequest* request, const FileScheme& scheme) {
  // Reading is all there is; the answer says so whoever asks, which tells
  // nothing of the files.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::strcmp(method, "GET") != 0)
    return refuse(request, 405, "Method Not Allowed", format_message(kOnlyGet, method ? method : "(none)"), "GET");
  if (!from_own_page(request, scheme)) return refuse(request, 403, "Forbidden", kNotThisPage);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view handle = std::string_view(path ? path : "").substr(kFileReadPath.size());
  auto file = scheme.reads ? scheme.reads->find(std::string(handle)) : nullptr;
  if (!file) return refuse(request, 404, "Not Found", kNotOpen);

  const char* range_header = header(webkit_uri_scheme_request_get_http_headers(request), "Range");
  const RangeRequest range =
      parse_range(range_header ? std::optional<std::string_view>(range_header) : std::nullopt, file->size);
  if (range.kind == RangeRequest::Kind::Unsatisfiable)
    return refuse(request, 416, "Range Not Satisfiable", "bytes */" + std::to_string(file->size));
  const bool part = range.kind == RangeRequest::Kind::Part;
  const uint64_t first = part ? range.range.first : 0;
  const uint64_t length = part ? range.range.last - first + 1 : file->size;
  const uint64_t size = file->size;
  GInputStream* body = part_stream_new(std::move(file), first, length);
  answer(request, part ? 206 : 200, part ? "Partial Content" : "OK", body, length, "application/octet-stream",
         part ? "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                    std::to_string(size)
              : "");
  g_object_unref(body);
}

}  // namespace arvelle
