#include "shell/termination_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <mutex>

#include "core/text.hpp"

namespace arvelle {
namespace {

// The write end of the pipe that wakes the watching thread.
int wake_fd = -1;

std::mutex task_mutex;
std::function<void()> signal_task;

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(wake_fd, &byte, 1);  // a full pipe has a wake-up pending already
  errno = saved;
}

void* watch(void* fd) {
  const int read_fd = static_cast<int>(reinterpret_cast<intptr_t>(fd));
  for (;;) {
    char byte;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    std::function<void()> task;
    {
      std::lock_guard lock(task_mutex);
      task = signal_task;
    }
    if (task) task();
  }
}

}  // namespace

void on_termination_signal(std::function<void()> task) {
  {
    std::lock_guard lock(task_mutex);
    signal_task = std::move(task);
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::cerr << "Warning: termination signals cannot be watched: " << os_error_text(errno) << std::endl;
      return;
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wake_fd = fds[1];
    // A small stack: the thread only waits and hands on, and it should not
    // take from an address space that may be limited.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, watch, reinterpret_cast<void*>(intptr_t{fds[0]}));
    pthread_attr_destroy(&attributes);
    if (started != 0) {
      std::cerr << "Warning: termination signals cannot be watched: " << os_error_text(started) << std::endl;
      return;
    }
    // Children start with the default action again (exec resets a handler).
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
    // A hang-up (the terminal closed, the session gone) ends the application
    // the same way, unless it was started to outlive one (`nohup`), which
    // leaves the signal ignored.
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
      ::sigaction(SIGHUP, &action, nullptr);
  });
}

}  // namespace arvelle
