#include "file_manager_standin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "window_harness.hpp"

namespace arvelle::test {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

}  // namespace

PrivateBus::PrivateBus() {
  auto daemon = find_program("dbus-daemon");
  // With no dbus-daemon on the path, address_ stays empty, and FileManagerStandIn::run() then
  // skips connecting, so owns_name() stays false.
  if (!daemon) return;
  int fds[2];
  // The write end stays inheritable so the daemon can print its address into it by descriptor
  // number; only the read end is marked close-on-exec and kept from the child.
  if (::pipe(fds) != 0) return;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  start_tied({*daemon, "--session", "--nofork", "--nopidfile", "--address=unix:dir=" + dir_.path().string(),
              "--print-address=" + std::to_string(fds[1])});
  ::close(fds[1]);
  // The parent's copy of the write end is closed first, so a daemon that dies early gives
  // end-of-file rather than a read that never returns; reading stops at the first newline, which
  // is left out of address_.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  ::close(fds[0]);
}

FileManagerStandIn::FileManagerStandIn(std::string bus_address, Answers answers)
    : address_(std::move(bus_address)), answers_(answers) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // Blocks until run() sets started_, so bus_ and owns_name_ are written before the constructor
  // returns and the caller reads them.
  ready_.wait(lock, [this] { return started_; });
}

FileManagerStandIn::~FileManagerStandIn() {
  // Held invocations are answered before the loop stops, so no caller in WhenReleased mode is left
  // waiting on a reply that would never come.
  release_answers();
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FileManagerStandIn::run() {
  // Making the context the thread default ties the connection and its registered object to this
  // thread's loop, so on_call runs here and not on the test's thread.
  g_main_context_push_thread_default(context_);
  if (!address_.empty()) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  if (bus_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // 4: do not queue; 1 is the answer of the name's new primary owner.
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      // A failed call leaves reply null and any answer other than 1 leaves owns_name_ false, which
      // covers a name already held by another process.
      owns_name_ = answer == 1;
      g_variant_unref(reply);
    }
  }
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  ready_.notify_all();
  g_main_loop_run(loop_);
  if (bus_) {
    // Closing the connection gives the name back.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_context_pop_thread_default(context_);
}

// The &s forms borrow strings from parameters, so each URI and the startup id are copied into call
// before the handler returns.
void FileManagerStandIn::on_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FileManagerStandIn*>(data);
  Call call;
  GVariantIter* uris = nullptr;
  const char* startup_id = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup_id);
  const char* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
  g_variant_iter_free(uris);
  call.startup_id = startup_id;
  {
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back(std::move(call));
    // The invocation is left unanswered here; release_answers, or the destructor through it,
    // replies later.
    if (self->answers_ == Answers::WhenReleased) {
      self->held_.push_back(invocation);
      return;
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

size_t FileManagerStandIn::release_answers() {
  std::vector<GDBusMethodInvocation*> held;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock and replying outside it lets on_call keep recording new calls while
    // the held ones are answered.
    held.swap(held_);
  }
  for (GDBusMethodInvocation* invocation : held) g_dbus_method_invocation_return_value(invocation, nullptr);
  // Flushing makes the replies leave before this returns, so a test that releases answers and then
  // checks the caller finds them already sent.
  if (!held.empty() && bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  return held.size();
}

std::vector<FileManagerStandIn::Call> FileManagerStandIn::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace arvelle::test
