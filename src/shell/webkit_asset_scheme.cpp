/*
 * Serves files below the user's home folder to the web view in two ways: as answers to a custom
 * URI scheme, and as open descriptors handed over a socket to a web process's media source. Both
 * ways go through open_asset, which decodes the percent-encoded path, opens it through
 * open_in_scope with home as the only allowed folder, and keeps only regular files. serve_asset
 * then chooses between streaming the whole file and reading one bounded byte range chosen by
 * parse_range, and finish turns the resulting AssetReply into a WebKit response. The PathResolver
 * given at registration is stored as a bare pointer and read on each request or channel, so it
 * must outlive the context and the view.
 */
#include "shell/webkit_asset_scheme.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include "core/platform.hpp"
#include "shell/webkit_scopes.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kForbidden = "This file lies outside the folders the page may show";
constexpr const char* kNotFound = "No such file";
// PATH_MAX, the longest path the system opens.
constexpr std::size_t kMaxAssetPath = PATH_MAX;

// Accepts only a full run of decimal digits that fits in uint64_t; empty text, a sign, trailing
// characters such as "5x", or overflow all give nullopt.
std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes each %XX into one byte and keeps every other character, '+' included, as it is; for
// example "a%20b" becomes "a b". One bad escape fails the whole decode.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Needs two characters after the '%': for "%4" (size 2) at i=0, 0+2>=2 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // The end check makes both characters hex digits: "%4G" parses the 4 but stops before G, so it
    // is refused.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// The status and reason go unchanged into the response line, and length is the byte count of the
// text.
AssetReply refusal(int status, std::string reason, std::string text) {
  AssetReply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.content_type = "text/plain; charset=utf-8";
  reply.body = std::move(text);
  reply.length = reply.body.size();
  return reply;
}

// Allocates all `length` bytes up front (the caller bounds this by kMaxRangeBytes), retries on
// EINTR and goes on after short reads; an error or an early end of file, as when the file shrank,
// gives nullopt.
std::optional<std::string> read_part(int fd, uint64_t offset, uint64_t length) {
  std::string bytes(length, '\0');
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  if (done != length) return std::nullopt;
  return bytes;
}

}  // namespace

RangeRequest parse_range(std::optional<std::string_view> header, uint64_t size) {
  if (!header) return {};
  std::string_view h = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (h.substr(0, unit.size()) != unit) return {};
  h.remove_prefix(unit.size());
  // Several ranges are answered with the whole file, not with a multipart reply.
  if (h.find(',') != std::string_view::npos) return {};
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first_text = trim(h.substr(0, dash));
  const auto last_text = trim(h.substr(dash + 1));
  RangeRequest part{RangeRequest::Kind::Part, {}};
  if (first_text.empty()) {
    // "bytes=-N": the last N bytes.
    auto suffix = parse_number(last_text);
    if (!suffix) return {};
    // Example: size 1000 with "bytes=-200" gives 800–999, and "bytes=-5000" is clamped to 0–999;
    // "bytes=-0" or an empty file is unsatisfiable.
    if (*suffix == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
    part.range = {size - std::min(*suffix, size), size - 1};
    return part;
  }
  auto first = parse_number(first_text);
  if (!first) return {};
  std::optional<uint64_t> last;
  if (!last_text.empty()) {
    last = parse_number(last_text);
    // A reversed range such as "bytes=9-3" counts as malformed and falls back to the whole file,
    // not to 416.
    if (!last || *last < *first) return {};
  }
  if (*first >= size) return {RangeRequest::Kind::Unsatisfiable, {}};
  // An open or overlong end is clamped: with size 1000, both "bytes=500-" and "bytes=500-5000"
  // give 500–999. With size 0 every start fails the check above.
  part.range = {*first, std::min(last.value_or(size - 1), size - 1)};
  return part;
}

std::variant<OpenedAsset, AssetReply> open_asset(std::string_view encoded_path, const fs::path& home) {
  // Asked on the main thread (and on the media source's answering
  // threads): a path longer than the system opens is refused before it is
  // even decoded (three encoded bytes at most make one).
  if (encoded_path.size() > 3 * kMaxAssetPath) return refusal(414, "URI Too Long", kAssetPathTooLong);
  auto decoded = percent_decode(encoded_path);
  // A decoded NUL would cut the path short once it is handed to the system as a C string, so it is
  // refused.
  if (!decoded || decoded->find('\0') != std::string::npos) return refusal(400, "Bad Request", kAssetPathMalformed);
  // Decoding only shrinks the text, so the first check is loose; this one holds the decoded path
  // to PATH_MAX, which an unencoded PATH_MAX+1 characters passes the first check but fails here.
  if (decoded->size() > kMaxAssetPath) return refusal(414, "URI Too Long", kAssetPathTooLong);
  // Never waits at the open: a FIFO at the name is no file to show.
  auto opened = open_in_scope(fs::path(*decoded), {home}, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    // Only NotFound answers 404; every other scope failure, including a path outside home, answers
    // 403.
    if (opened.error().kind == ScopeFailure::NotFound) return refusal(404, "Not Found", kNotFound);
    return refusal(403, "Forbidden", kForbidden);
  }
  struct stat st{};
  // Directories, devices and FIFOs answer 404 like missing files, and the size comes from fstat on
  // the same descriptor rather than from a new lookup by name.
  if (!require_regular_file(opened->fd.get()) || ::fstat(opened->fd.get(), &st) != 0)
    return refusal(404, "Not Found", kNotFound);
  return OpenedAsset{std::move(opened->fd), std::move(opened->real), static_cast<uint64_t>(st.st_size)};
}

AssetReply serve_asset(std::string_view encoded_path, std::optional<std::string_view> range_header,
                       const fs::path& home) {
  auto asset = open_asset(encoded_path, home);
  if (auto* refused = std::get_if<AssetReply>(&asset)) return std::move(*refused);
  // After the refusal check the variant can only hold an OpenedAsset, so this pointer is not null.
  auto* opened = std::get_if<OpenedAsset>(&asset);
  const fs::path& file = opened->real;
  const uint64_t size = opened->size;

  AssetReply reply;
  reply.content_type = content_type_for(file);
  // Accept-Ranges goes on full answers too, so the player learns it may seek.
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  const RangeRequest range = parse_range(range_header, size);
  switch (range.kind) {
    case RangeRequest::Kind::Whole:
      reply.status = 200;
      reply.reason = "OK";
      reply.whole_file = file;
      // The descriptor moves into the reply and finish streams it, leaving body empty; length is
      // the fstat size.
      reply.file = std::move(opened->fd);
      reply.length = size;
      return reply;
    case RangeRequest::Kind::Unsatisfiable: {
      // A fresh reply, so the Accept-Ranges header and content type set above are not sent with a
      // 416.
      AssetReply bad = refusal(416, "Range Not Satisfiable", "");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    case RangeRequest::Kind::Part: break;
  }
  const uint64_t first = range.range.first;
  // Example: a request for 0–99999999 is answered with 0–4194303; Content-Range still reports the
  // true size, so the player asks for the next part.
  const uint64_t last = std::min(range.range.last, first + kMaxRangeBytes - 1);
  auto bytes = read_part(opened->fd.get(), first, last - first + 1);
  // A file that shrank since fstat fails the read and is answered as missing.
  if (!bytes) return refusal(404, "Not Found", kNotFound);
  reply.status = 206;
  reply.reason = "Partial Content";
  reply.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  reply.body = std::move(*bytes);
  reply.length = reply.body.size();
  return reply;
}

namespace {

// A set descriptor becomes a stream that owns it; otherwise the body string moves to the heap and
// the GBytes deletes it when done, so the bytes are not copied.
void finish(WebKitURISchemeRequest* request, AssetReply reply) {
  GInputStream* stream = nullptr;
  // The stream closes the descriptor when it is done.
  if (reply.file) stream = g_unix_input_stream_new(reply.file.release(), TRUE);
  if (!stream) {
    auto* body = new std::string(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, reply.status, reply.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // Content-Length comes from reply.length, which for a whole file is the fstat size, not the body
  // size.
  soup_message_headers_append(headers, "Content-Length", std::to_string(reply.length).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* paths = static_cast<const PathResolver*>(data);
  std::optional<std::string> range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
  }
  // Home is resolved anew for every request; when none resolves, nothing is opened and the answer
  // is 403.
  auto home = paths->home_dir();
  if (!home) {
    finish(request, refusal(403, "Forbidden", kForbidden));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is treated as empty, so open_asset decides what it means.
  finish(request, serve_asset(path ? path : "", range, *home));
}

// Answers the questions of a web process's media source, on a thread of
// its own, until the web process closes its end: each path is opened and
// judged as a request of the scheme is, and the open file goes back.
void answer_media_questions(Fd channel, fs::path home) {
  // One byte larger than the largest question: with SOCK_SEQPACKET a longer datagram is cut to the
  // buffer size, so n exceeds kMostAssetQuestion and the question is refused.
  std::string question(kMostAssetQuestion + 1, '\0');
  for (;;) {
    const ssize_t n = ::recv(channel.get(), question.data(), question.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the web process closed its end; any error also ends the thread, and `channel`
    // closes on return.
    if (n <= 0) return;
    uint64_t size = 0;
    std::string refusal;
    Fd file;
    if (static_cast<size_t>(n) > kMostAssetQuestion) {
      refusal = kAssetPathTooLong;
    } else {
      auto asset = open_asset(std::string_view(question.data(), static_cast<size_t>(n)), home);
      if (auto* refused = std::get_if<AssetReply>(&asset)) {
        refusal = refused->body;
      } else {
        auto& opened = std::get<OpenedAsset>(asset);
        size = opened.size;
        file = std::move(opened.fd);
      }
    }
    // The answer is the size as eight host-order bytes followed by the refusal text, which is
    // empty on success; a refusal carries size 0 and no descriptor.
    std::string answer(sizeof size, '\0');
    std::memcpy(answer.data(), &size, sizeof size);
    answer += refusal;
    iovec part{answer.data(), answer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // SCM_RIGHTS gives the receiver its own descriptor, so `file` can close here at the end of the
    // loop pass.
    if (file) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* h = CMSG_FIRSTHDR(&message);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int));
      const int fd = file.get();
      std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
    }
    ssize_t sent;
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE in the whole
    // process.
    do sent = ::sendmsg(channel.get(), &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return;
  }
}

// A page of the view asks for its media source's channel: a new socket,
// answered on a thread of its own, with the home folder of this moment.
gboolean on_channel_asked(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  // Messages with any other name return FALSE, leaving them to other handlers.
  if (std::strcmp(webkit_user_message_get_name(message), kAssetChannelMessage) != 0) return FALSE;
  const auto* paths = static_cast<const PathResolver*>(data);
  auto home = paths->home_dir();
  int ends[2];
  if (!home || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    // The reply carries no descriptor list, so the page's media source gets no channel.
    webkit_user_message_send_reply(message, webkit_user_message_new(kAssetChannelMessage, nullptr));
    return TRUE;
  }
  Fd ours(ends[0]), theirs(ends[1]);
  GUnixFDList* fds = g_unix_fd_list_new();
  // The list holds a copy; ours of that end closes here.
  const bool appended = g_unix_fd_list_append(fds, theirs.get(), nullptr) >= 0;
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(kAssetChannelMessage, nullptr, appended ? fds : nullptr));
  g_object_unref(fds);
  if (!appended) return TRUE;
  try {
    // Home is captured by value now, so later changes to the resolver's home do not reach this
    // channel.
    std::thread(answer_media_questions, std::move(ours), std::move(*home)).detach();
  } catch (const std::system_error&) {
    // No thread: the channel closes, and the page's media source says so.
  }
  return TRUE;
}

}  // namespace

void serve_asset_media(WebKitWebView* view, const PathResolver& paths) {
  // The handlers only read through this pointer; the const_cast exists because the callback data
  // is a plain gpointer.
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_channel_asked), const_cast<PathResolver*>(&paths));
}

void register_asset_scheme(WebKitWebContext* context, const PathResolver& paths) {
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_request,
                                         const_cast<PathResolver*>(&paths), nullptr);
}

}  // namespace arvelle
