// Long-running children are listed here while they run, so that they end
// with the application. Each registry is one mutex around a list, held only for list
// operations, never while a child runs or is waited for.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shell/child_process.hpp"

namespace arvelle {

class App;

template <class Element>
class ChildRegistry {
 public:
  // Starts a child and lists it, as one step as far as end() is concerned:
  // end() waits for a start under way, and once end() has begun no child
  // starts. `start` gives the element to list, or nothing when the child
  // could not be started; it runs with no lock held. False, with `start`
  // never called, when the application is ending.
  template <class Start>
  bool start_listed(Start&& start) {
    {
      std::lock_guard lock(mutex_);
      if (ending_) return false;
      ++starting_;
    }
    struct Started {
      ChildRegistry& registry;
      ~Started() {
        std::lock_guard lock(registry.mutex_);
        if (--registry.starting_ == 0) registry.started_.notify_all();
      }
    } started{*this};
    std::optional<Element> child = start();
    if (child) {
      std::lock_guard lock(mutex_);
      list_.push_back(std::move(*child));
    }
    return true;
  }
  // Lists a child started elsewhere; false, leaving it to the caller, when
  // the application is ending.
  bool add(Element child) {
    std::lock_guard lock(mutex_);
    if (ending_) return false;
    list_.push_back(std::move(child));
    return true;
  }
  // Moves the child with this process id out of the list; nothing when
  // Quit has already taken it.
  std::optional<Element> take(pid_t pid) {
    std::lock_guard lock(mutex_);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (pid_of(*it) == pid) {
        Element e = std::move(*it);
        list_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }
  bool contains(pid_t pid) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : list_)
      if (pid_of(e) == pid) return true;
    return false;
  }
  std::vector<Element> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(list_, {});
  }
  // The application is ending: no child starts from now on, the starts
  // under way are let finish, and the whole list is taken.
  std::vector<Element> end() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    started_.wait(lock, [this] { return starting_ == 0; });
    return std::exchange(list_, {});
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return list_.size();
  }

 private:
  static pid_t pid_of(const ChildProcess& c) { return c.pid(); }
  static pid_t pid_of(const std::shared_ptr<ChildProcess>& c) { return c->pid(); }
  mutable std::mutex mutex_;
  std::condition_variable started_;
  bool ending_ = false;
  int starting_ = 0;
  std::vector<Element> list_;
};

// ffmpeg and yt-dlp children started directly; Quit kills and waits.
class ProcessRegistry : public ChildRegistry<ChildProcess> {};
// Transcription sidecar children; Quit kills them without waiting. The
// owning task keeps its own reference for reading and waiting.
class SidecarRegistry : public ChildRegistry<std::shared_ptr<ChildProcess>> {};

// Empties both registries and kills what they held, waiting for each
// direct child. However the application ends (Quit, closing the window, a
// termination signal), its runs end here.
void end_registered_runs(App& app);

// How the application ends: open dialogs are answered as cancelled, the
// registered runs are ended, and the process exits with status 0. Main
// thread.
[[noreturn]] void quit_application(App& app);

}  // namespace arvelle
