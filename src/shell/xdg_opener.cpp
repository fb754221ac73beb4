#include "shell/xdg_opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/text.hpp"
#include "shell/child_process.hpp"

namespace arvelle {
namespace {

// Reads what the pipe holds now, without waiting for more.
void drain_available(int fd, std::string& into) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

Status XdgOpener::open(const std::string& target) {
  // "--" is not understood by xdg-open; a target that looks like an option
  // is made a path instead, so it cannot be read as one.
  std::string argument = target;
  if (!argument.empty() && argument[0] == '-') argument = "./" + argument;

  SpawnOptions options;
  options.argv = {"xdg-open", argument};
  options.capture_stdout = false;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail("Failed to run xdg-open: " + child.error());

  // The application that xdg-open starts may inherit its standard error
  // and keep it open for as long as it runs, so the answer waits for
  // xdg-open's own exit, never for the end of that pipe.
  const int err_fd = child->release_stderr();
  int exited[2];
  if (::pipe2(exited, O_CLOEXEC) != 0) {
    ::close(err_fd);
    return fail("Failed to run xdg-open: " + os_error_text(errno));
  }
  Result<ExitStatus> status = fail("not waited for");
  std::thread waiter([&] {
    status = child->wait();
    (void)!::write(exited[1], "x", 1);
  });
  std::string detail;
  bool err_open = true;
  for (;;) {
    pollfd fds[2] = {{exited[0], POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      char buf[4096];
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n > 0)
        detail.append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        err_open = false;
    }
  }
  waiter.join();
  if (err_open) drain_available(err_fd, detail);
  ::close(err_fd);
  ::close(exited[0]);
  ::close(exited[1]);

  if (!status) return fail("Failed to run xdg-open: " + status.error());
  if (!status->success()) {
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    detail = utf8_lossy(detail);
    return fail("xdg-open failed (" + status->describe() + ")" + (detail.empty() ? "" : ": " + detail));
  }
  return {};
}

}  // namespace arvelle
