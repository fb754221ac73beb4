/*
 * Keeps the main thread's id once it is marked; before that, the main thread is whichever thread
 * owns GLib's default main context.
 */
#include "shell/gtk_main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace arvelle {
namespace {
std::atomic<bool> marked{false};
std::thread::id main_id;
}  // namespace

void mark_main_thread() {
  main_id = std::this_thread::get_id();
  marked.store(true);
}

bool on_main_thread() {
  if (!marked.load()) return g_main_context_is_owner(g_main_context_default());
  return std::this_thread::get_id() == main_id;
}

}  // namespace arvelle
