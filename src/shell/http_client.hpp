// One HTTP exchange through libcurl. TLS peers are always verified, only
// http and https are spoken, redirects are never followed, and every limit
// the caller sets is enforced by the transfer itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvelle {

// The most body bytes an exchange reads unless the caller says otherwise:
// far more than any JSON document a peer of ours answers with.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  // Zero means no limit of the caller's own.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // The transfer fails when no byte moves for this long (a stalled peer);
  // checked about once a second.
  std::chrono::milliseconds stall_timeout{0};
  // A reply body longer than this fails the exchange, whether it says its
  // length up front or not; every body is bounded.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// No answer, or an answer with a status of 400 or above (which carries it).
struct HttpError {
  std::string text;
  std::optional<long> status;
};

// Sends the request and collects the whole reply body. The body of an error
// status is not read.
std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// Sends the request and hands the reply body to `on_data` piece by piece as
// it arrives; `on_data` returning false stops the transfer (the error then
// has an empty text: the caller knows why it stopped). Gives the status.
std::expected<long, HttpError> http_stream(const HttpRequest& request,
                                           const std::function<bool(std::string_view)>& on_data);

// Sends the request and gives the status once the status line and headers
// of the answer have arrived; the body is never read, so a peer that is slow
// to send it holds nothing up, and whatever length it announces for it is no
// failure (max_body_bytes does not apply).
std::expected<long, HttpError> http_status(const HttpRequest& request);

}  // namespace arvelle
