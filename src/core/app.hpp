// The application handle every command receives: the shell, its path
// resolver and the managed state (registries, facilities), found by type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "core/platform.hpp"

namespace arvelle {

class App {
 public:
  App(Shell& shell, PathResolver& paths) : shell_(shell), paths_(paths) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Shell& shell() const { return shell_; }
  EventSink& events() const { return shell_; }
  const PathResolver& paths() const { return paths_; }

  // Registers one value per type; a later registration of the same type
  // replaces the earlier one.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }

  // The value registered for T, or nullptr.
  template <class T>
  T* state() const {
    std::lock_guard lock(mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  Shell& shell_;
  PathResolver& paths_;
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace arvelle
