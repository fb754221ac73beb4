/*
 * Serves the files under one root folder over HTTP, on a loopback port the kernel picks. The
 * constructor binds the socket and starts an accept thread. Each connection gets its own thread,
 * which reads the request head, maps the path to a file, answers with the whole file or one byte
 * range, and closes. Paths under /hold/ pause after a first slice until release() is called. The
 * destructor sets stopping_, releases held replies, and joins every thread before closing the
 * listening socket.
 */
#include "local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace arvelle::test {
namespace {

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a peer that has gone away produce an error return instead of SIGPIPE, so
    // a client closing early only ends its own reply.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send is treated as failure, so the loop cannot spin without making progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string content_type(const std::filesystem::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".vtt") return "text/vtt";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".webm") return "video/webm";
  return "application/octet-stream";
}

}  // namespace

LocalServer::LocalServer(std::filesystem::path root) : root_(std::move(root)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports back.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalServer::~LocalServer() {
  // stopping_ is set before release(), so a reply woken from its hold sees it and returns without
  // sending the rest.
  stopping_ = true;
  release();
  // The acceptor is joined first because it is the only thread that appends to connections_; once
  // it has stopped, the vector no longer changes while it is walked.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string LocalServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalServer::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

bool LocalServer::wait_while_held() {
  std::unique_lock lock(mutex_);
  // A false result tells the held reply that the server is shutting down and the rest of the body
  // should be abandoned.
  changed_.wait(lock, [this] { return !held_; });
  return !stopping_;
}

void LocalServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll timeout bounds how long the loop takes to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LocalServer::serve(int fd) {
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the headers; any request body is never read. A client
  // that sends nothing is only given up on when the server stops.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (stopping_) return;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(request);
  std::string method, target;
  lines >> method >> target;
  // The query string is dropped, so files are found by path alone.
  target = target.substr(0, target.find('?'));
  std::string range_header;
  for (std::string line; std::getline(lines, line);) {
    // Only the spellings "Range:" and "range:" at the start of a line match. The value keeps its
    // leading space and the trailing CR that getline leaves, and the parsing below tolerates both.
    if (line.size() > 6 && (line.rfind("Range:", 0) == 0 || line.rfind("range:", 0) == 0))
      range_header = line.substr(6);
  }

  bool hold = false;
  if (target.rfind("/hold/", 0) == 0) {
    hold = true;
    // Removes "/hold" but keeps the slash, so "/hold/clip.mp4" becomes "/clip.mp4".
    target = target.substr(5);
  }
  const auto path = root_ / target.substr(1);
  std::ifstream in(path, std::ios::binary);
  if (target.find("..") != std::string::npos || !in || std::filesystem::is_directory(path)) {
    const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
    send_all(fd, reply.data(), reply.size());
    return;
  }
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // For a 1000-byte body the full span is 0 to 999. An empty file gives first and last of 0 and,
  // below, a length of 0.
  size_t first = 0, last = body.empty() ? 0 : body.size() - 1;
  bool partial = false;
  if (const auto eq = range_header.find("bytes="); eq != std::string::npos) {
    const std::string spec = range_header.substr(eq + 6);
    const auto dash = spec.find('-');
    const std::string a = spec.substr(0, dash), b = dash == std::string::npos ? "" : spec.substr(dash + 1);
    if (!a.empty()) first = std::stoul(a);
    // The digit check lets an end that is only a trailing CR count as absent, so "bytes=500-" runs
    // to the end of the file. An end past the file is clamped: "bytes=500-5000" on 1000 bytes
    // sends 500 to 999.
    if (!b.empty() && b.find_first_of("0123456789") != std::string::npos) last = std::min<size_t>(std::stoul(b), last);
    partial = true;
  }
  // A range starting at or past the end of the body gets 416 with an empty body.
  if (partial && first >= body.size()) {
    const std::string reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, reply.data(), reply.size());
    return;
  }
  const size_t length = body.empty() ? 0 : last - first + 1;
  std::ostringstream head;
  head << "HTTP/1.1 " << (partial ? "206 Partial Content" : "200 OK") << "\r\n"
       << "Content-Type: " << content_type(path) << "\r\n"
       << "Content-Length: " << length << "\r\n"
       << "Accept-Ranges: bytes\r\n";
  if (partial) head << "Content-Range: bytes " << first << "-" << last << "/" << body.size() << "\r\n";
  head << "Connection: close\r\n\r\n";
  const std::string h = head.str();
  if (!send_all(fd, h.data(), h.size()) || method == "HEAD") return;
  const char* data = body.data() + first;
  if (hold) {
    // A held reply first sends a quarter of the range, at most 8192 bytes; an 8000-byte range
    // sends 2000. It then waits for release before sending the rest.
    const size_t some = std::min<size_t>(length / 4, 8192);
    if (!send_all(fd, data, some) || !wait_while_held()) return;
    data += some;
    send_all(fd, data, length - some);
    return;
  }
  send_all(fd, data, length);
}

}  // namespace arvelle::test
