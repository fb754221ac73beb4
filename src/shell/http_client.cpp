#include "shell/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace arvelle {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  std::string status_line;
  bool error_status = false;
  bool stopped_by_caller = false;
  // The body bound: bytes handed on so far, and whether a body went past it.
  std::size_t max_body = 0;
  std::size_t received = 0;
  bool too_large = false;
  // Ends the exchange at the blank line after the final answer's headers.
  bool headers_only = false;
  bool headers_done = false;
  // The stall limit: when bytes last moved, and how many had by then.
  std::chrono::milliseconds stall_limit{0};
  Clock::time_point last_progress = Clock::now();
  curl_off_t moved = 0;
  bool stalled = false;
};

// libcurl calls this at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (down + up != transfer->moved) {
    transfer->moved = down + up;
    transfer->last_progress = now;
    return 0;
  }
  if (now - transfer->last_progress >= transfer->stall_limit) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // The last status line counts: an interim "100 Continue" comes first.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    transfer->status_line = std::string(line);
    return size * count;
  }
  if (transfer->headers_only && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx answer has headers of its own; the final one follows.
    if (status >= 200) {
      transfer->headers_done = true;
      return 0;  // stops the transfer: the body is not wanted
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    // The body of an error answer is not read.
    transfer->error_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (size * count > transfer->max_body - transfer->received) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->received += size * count;
  if (!(*transfer->on_data)(std::string_view(data, size * count))) {
    transfer->stopped_by_caller = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// "16 MiB" for a whole number of mebibytes, else the bytes.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// "Not Found" from "HTTP/1.1 404 Not Found"; empty for HTTP/2, which has none.
std::string reason_phrase(const std::string& status_line) {
  const auto first = status_line.find(' ');
  if (first == std::string::npos) return {};
  const auto second = status_line.find(' ', first + 1);
  if (second == std::string::npos) return {};
  return status_line.substr(second + 1);
}

std::string status_error_text(long status, const std::string& status_line, const std::string& url) {
  const std::string kind = status >= 500 ? "server error" : "client error";
  std::string reason = reason_phrase(status_line);
  return "HTTP status " + kind + " (" + std::to_string(status) + (reason.empty() ? "" : " " + reason) +
         ") for url (" + url + ")";
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::expected<long, HttpError> perform(const HttpRequest& request,
                                       const std::function<bool(std::string_view)>& on_data, bool headers_only) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{"the HTTP client cannot be created", std::nullopt});
  CURL* c = curl.get();

  Transfer transfer;
  transfer.curl = c;
  transfer.on_data = &on_data;
  transfer.max_body = request.max_body_bytes;
  transfer.headers_only = headers_only;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(value.empty() ? name + ";" : name + ": " + value);
  // A large body is sent at once instead of waiting for "100 Continue".
  add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // A body that states a length beyond the bound is refused before any of it
  // is read; one that does not is counted as it arrives. An exchange that
  // ends with the headers reads no body, so the length an answer announces
  // is nothing to it.
  if (!headers_only)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.stall_timeout.count() > 0) {
    // Not curl's low-speed limit: that one averages over several seconds,
    // while a stall means no byte at all for the whole limit.
    transfer.stall_limit = request.stall_timeout;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The request outlives the transfer, so its body is sent from where it is.
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.stopped_by_caller) return std::unexpected(HttpError{"", status ? std::optional(status) : std::nullopt});
  const bool answered = code == CURLE_OK || transfer.headers_done;
  if (transfer.error_status || (answered && status >= 400) || (code == CURLE_FILESIZE_EXCEEDED && status >= 400))
    return std::unexpected(HttpError{status_error_text(status, transfer.status_line, request.url), status});
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(HttpError{"error reading response from url (" + request.url +
                                         "): the response body is larger than " + size_text(request.max_body_bytes),
                                     std::nullopt});
  if (!answered) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (transfer.stalled)
      detail = "no data received for " + std::to_string(request.stall_timeout.count()) + " ms";
    // With a status in hand the failure came while the body was being read.
    const std::string what = status ? "error reading response from url (" : "error sending request for url (";
    return std::unexpected(HttpError{what + request.url + "): " + detail, std::nullopt});
  }
  return status;
}

}  // namespace

std::expected<long, HttpError> http_stream(const HttpRequest& request,
                                           const std::function<bool(std::string_view)>& on_data) {
  return perform(request, on_data, false);
}

std::expected<long, HttpError> http_status(const HttpRequest& request) {
  return perform(request, [](std::string_view) { return true; }, true);
}

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  HttpResponse response;
  auto status = perform(
      request,
      [&](std::string_view data) {
        response.body.append(data);
        return true;
      },
      false);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

}  // namespace arvelle
