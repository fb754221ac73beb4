/*
 * A small HTTP/1.1 server on a loopback port for tests. The constructor binds a port chosen by the
 * kernel and starts an accept thread; each accepted connection gets its own worker thread, which
 * reads the request head and body, records the request under the mutex and then passes it to the
 * test's handler with a Connection to answer through. The handler may send whole responses,
 * redirects, chunked bodies or raw bytes. The destructor wakes the accept thread through a pipe
 * and joins every thread. closed_port() hands out a port that refuses connections.
 */
#include "stand_in_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace arvelle::test {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Port 0 lets the kernel pick a free port, which getsockname then reads back into port; a failed
// bind throws.
int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Codes not listed get the phrase "Status"; clients read the numeric code.
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Names are stored lowercased by serve(), so the asked name is lowercased before comparing; the
// first match wins. A missing header also yields an empty string, which is why has_header exists.
std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == lower(name)) return v;
  return {};
}

bool ReceivedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == lower(name)) return true;
  return false;
}

// '+' becomes a space and %XX the byte with that hex value, so "a%20b+c" gives "a b c"; a '%' with
// no two characters after it is kept as is.
std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits on '&' and then the first '='; pieces without '=' are dropped and a repeated name keeps
// its last value, so "a=1&b&a=2" gives {a: "2"}.
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = text.substr(start, end - start);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) out[form_decode(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into a failed return instead of a SIGPIPE that would end the test process.
bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Adds a JSON Content-Type only when the caller gave none (matched case-insensitively), always
// sets Content-Length from the body and asks the client to close; write failures are ignored.
void Connection::respond(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  bool typed = false;
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    typed = typed || lower(k) == "content-type";
  }
  if (!typed) head += "Content-Type: application/json\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  write(head);
  write(body);
}

void Connection::redirect(const std::string& location) { respond(302, "", {{"Location", location}}); }

void Connection::start_chunked(int status, std::string_view content_type) {
  write("HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\nContent-Type: " +
        std::string(content_type) + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

// An empty chunk is skipped because a zero-size chunk would end the body; the size is hex, so 300
// bytes is sent as "12c".
void Connection::chunk(std::string_view bytes) {
  if (bytes.empty()) return;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  write(size);
  write(bytes);
  write("\r\n");
}

void Connection::end_chunked() { write("0\r\n\r\n"); }

// Polls in 50 ms steps and throws away anything the client sends; returns on end of file or error,
// or once the limit has passed.
void Connection::wait_for_client_close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) > 0) {
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

// The wake pipe is what lets the destructor interrupt the accept thread's endless poll.
StandInServer::StandInServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = bind_loopback(port_);
  ::listen(listen_fd_, 16);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the workers, so no worker is added while they are being joined;
// each join waits for its handler to return.
StandInServer::~StandInServer() {
  stopping_ = true;
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string StandInServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy under the lock because worker threads append while tests read.
std::vector<ReceivedRequest> StandInServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StandInServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A readable wake pipe means the destructor has begun, so the loop returns without accepting.
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // workers_ is guarded by the same mutex as requests_.
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Reads until the blank line ending the head, allowing 10 seconds per read; a connection that
// sends no full head is closed unrecorded.
void StandInServer::serve(int fd) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10'000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  ReceivedRequest request;
  const std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // The request line is split at its first two spaces into method and target; the part before '?'
  // is the path and the rest is parsed as a form.
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = parse_form(std::string_view(request.target).substr(q + 1));
  // A head of a single line has no headers to parse.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  size_t content_length = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Names are stored lowercased and values lose their leading spaces; Content-Length sets how
      // much body to wait for.
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(lower(line.substr(0, colon)), value);
      if (lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(value);
    }
    pos = end + 2;
  }
  request.body = data.substr(head_end + 4);
  // Reads until the announced length is reached or the client stops sending, with no time limit
  // here.
  while (request.body.size() < content_length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.body.append(buf, static_cast<size_t>(n));
  }
  {
    // Recorded before the handler runs, so requests() already shows it while the handler is still
    // answering.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  Connection connection(fd);
  handler_(request, connection);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Bound to keep the port from being handed out during the bind, then closed; nothing listens on
// it, so connections to it are refused.
int closed_port() {
  int port = 0;
  const int fd = bind_loopback(port);
  ::close(fd);  // bound but never listening: connections are refused
  return port;
}

}  // namespace arvelle::test
