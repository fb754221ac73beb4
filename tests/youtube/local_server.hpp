// A small web server on 127.0.0.1 standing in for the video site: it serves
// the files of one folder, with byte ranges (ffmpeg seeks in a stream).
// Paths under "/hold/" send the first bytes of the file and then wait until
// release() is called, so a download stays running as long as a test needs.
// Header-only, so that the benchmarks can serve a stream with it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace arvelle::test {

// Each instance owns its listening socket and every thread it starts, so it cannot be copied.
// Destroying it blocks until each connection's thread has returned.
class LocalServer {
 public:
  explicit LocalServer(std::filesystem::path root);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  // Lets held responses go on.
  void release();

 private:
  // Runs on acceptor_ and starts one thread per accepted connection; it is the only place that
  // appends to connections_.
  void accept_loop();
  void serve(int fd);
  // Blocks until release() has been called. True means send the rest of the reply; false means the
  // server is shutting down.
  bool wait_while_held();

  std::filesystem::path root_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the acceptor and connection threads read it
  // without taking the mutex.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Starts true and is only ever cleared. One release() lets every held reply go on, both current
  // ones and any that arrive later.
  bool held_ = true;
  // Only grows while the server runs; the threads are joined only in the destructor.
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace arvelle::test

namespace arvelle::test {
namespace local_server_detail {

// Loops because send may accept only part of the buffer. EINTR retries, and any other error or a
// closed peer returns false.
inline bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Any extension other than these four is sent as generic binary data.
inline std::string content_type(const std::filesystem::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".vtt") return "text/vtt";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".webm") return "video/webm";
  return "application/octet-stream";
}

}  // namespace local_server_detail

// The socket is bound to loopback with port 0, and the assigned port is read back before the
// acceptor starts, so port() and url() are valid as soon as construction returns.
inline LocalServer::LocalServer(std::filesystem::path root) : root_(std::move(root)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is written before release() so that woken holders return instead of finishing. The
// acceptor is joined before the connection threads so that the vector is complete when it is
// walked.
inline LocalServer::~LocalServer() {
  stopping_ = true;
  release();
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

inline std::string LocalServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

inline void LocalServer::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

// The predicate is checked under the mutex, so a release() that came before this call is not
// missed and the call returns at once.
inline bool LocalServer::wait_while_held() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !held_; });
  return !stopping_;
}

inline void LocalServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Polling with a timeout instead of blocking in accept lets the loop see stopping_ within 50
    // ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

inline void LocalServer::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Each poll waits at most 100 ms, so a connection that is still waiting for its request
    // notices shutdown that quickly.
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
  target = target.substr(0, target.find('?'));
  std::string range_header;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 6 && (line.rfind("Range:", 0) == 0 || line.rfind("range:", 0) == 0))
      range_header = line.substr(6);
  }

  bool hold = false;
  if (target.rfind("/hold/", 0) == 0) {
    hold = true;
    target = target.substr(5);
  }
  const auto path = root_ / target.substr(1);
  std::ifstream in(path, std::ios::binary);
  // Any ".." in the target, a file that cannot be opened, or a folder gets a 404 reply.
  if (target.find("..") != std::string::npos || !in || std::filesystem::is_directory(path)) {
    const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
    local_server_detail::send_all(fd, reply.data(), reply.size());
    return;
  }
  // The size is taken from the file system, so the body is never loaded into memory as a whole.
  const size_t size = std::filesystem::file_size(path);
  size_t first = 0, last = size == 0 ? 0 : size - 1;
  bool partial = false;
  if (const auto eq = range_header.find("bytes="); eq != std::string::npos) {
    const std::string spec = range_header.substr(eq + 6);
    const auto dash = spec.find('-');
    const std::string a = spec.substr(0, dash), b = dash == std::string::npos ? "" : spec.substr(dash + 1);
    if (!a.empty()) first = std::stoul(a);
    // An end made only of the trailing CR has no digits and leaves last at the end of the file. A
    // larger end is clamped to the last byte.
    if (!b.empty() && b.find_first_of("0123456789") != std::string::npos) last = std::min<size_t>(std::stoul(b), last);
    partial = true;
  }
  if (partial && first >= size) {
    const std::string reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    local_server_detail::send_all(fd, reply.data(), reply.size());
    return;
  }
  // For "bytes=100-199" on a 1000-byte file, length is 100 and Content-Range reads "bytes
  // 100-199/1000".
  const size_t length = size == 0 ? 0 : last - first + 1;
  std::ostringstream head;
  head << "HTTP/1.1 " << (partial ? "206 Partial Content" : "200 OK") << "\r\n"
       << "Content-Type: " << local_server_detail::content_type(path) << "\r\n"
       << "Content-Length: " << length << "\r\n"
       << "Accept-Ranges: bytes\r\n";
  if (partial) head << "Content-Range: bytes " << first << "-" << last << "/" << size << "\r\n";
  head << "Connection: close\r\n\r\n";
  const std::string h = head.str();
  // A HEAD request stops after the headers, and a failed header send ends the reply as well.
  if (!local_server_detail::send_all(fd, h.data(), h.size()) || method == "HEAD") return;
  // The range is read as it is sent: a client that seeks closes the
  // connection long before the end of the file.
  in.seekg(static_cast<std::streamoff>(first));
  // hold_at is where a held reply pauses: a quarter of the range, capped at 8192, so a 16000-byte
  // range pauses at 4000. For other replies it equals length, so no pause ever happens.
  const size_t hold_at = hold ? std::min<size_t>(length / 4, 8192) : length;
  // For a held reply with fewer than 4 bytes, hold_at is 0, so the wait happens before any body
  // byte is sent.
  bool waited = !hold;
  std::vector<char> chunk(65536);
  for (size_t sent = 0; sent < length;) {
    if (!waited && sent == hold_at) {
      if (!wait_while_held()) return;
      waited = true;
    }
    // Before the pause, each read stops at hold_at so the pause falls exactly there. After it,
    // reads run to length, at most 64 KiB at a time.
    const size_t n = std::min((waited ? length : hold_at) - sent, chunk.size());
    in.read(chunk.data(), static_cast<std::streamsize>(n));
    // A failed read or send ends the reply at once, leaving the client with fewer bytes than
    // Content-Length announced.
    if (!in || !local_server_detail::send_all(fd, chunk.data(), n)) return;
    sent += n;
  }
}

}  // namespace arvelle::test
