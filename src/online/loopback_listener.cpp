#include "online/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.hpp"
#include "core/text.hpp"

namespace arvelle {

Result<std::string> CallbackConnection::read_once(size_t limit, std::chrono::milliseconds wait) {
  const int fd = socket_.get();
  // Back to blocking for the read; a failure here is of no consequence,
  // the read below is bounded by its own time limit either way.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // A zero or negative wait becomes 1 ms, because a zero SO_RCVTIMEO means waiting forever; for
  // example, 2500 ms gives tv = {2 s, 500000 µs}.
  const auto ms = std::max<long long>(wait.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The buffer is sized to the limit and cut back to what recv returned, so a peer that closes
  // before sending yields an empty string, not a failure.
  std::string buffer(limit, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO set, a recv that times out reports EAGAIN or EWOULDBLOCK, so this branch
    // means the wait ran out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("no request arrived before the sign-in's time limit");
    return fail(os_error_text(errno));
  }
}

void CallbackConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; a short send moves
    // the view on and loops, while an error or a zero-byte send ends the writing silently.
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Result<LoopbackListener> LoopbackListener::bind() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, which port() reads back through getsockname.
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(os_error_text(errno));
  if (::listen(socket.get(), 128) != 0) return fail(os_error_text(errno));
  return LoopbackListener(std::move(socket));
}

Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(os_error_text(errno));
  return ntohs(address.sin_port);
}

Status LoopbackListener::set_nonblocking() {
  const int flags = ::fcntl(socket_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::optional<CallbackConnection>> LoopbackListener::try_accept() {
  for (;;) {
    const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<CallbackConnection>(CallbackConnection(Fd(fd)));
    if (errno == EINTR) continue;
    // This empty result is only reachable after set_nonblocking(); on a blocking listener accept4
    // waits for a connection instead.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<CallbackConnection>();
    return fail(os_error_text(errno));
  }
}

}  // namespace arvelle
