#include "shell/xdg_opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <gio/gio.h>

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

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// A file manager that owns its name but does not answer must not hold the
// caller for long. It has the request all the same, and a slow one (still
// starting, say) shows the item when it gets to it: its folder is then not
// opened besides, which would show the item twice.
constexpr int kShowItemsTimeoutMs = 2000;

// The address of the session bus, when one is running: the environment's,
// else the bus socket of the runtime folder. Without either GLib would
// start dbus-launch to make a bus, which would hold no file manager anyway.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  if (::access(socket.c_str(), F_OK) != 0) return std::nullopt;
  char* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// A connection of our own to that address, closed when done with: made from
// an address we found, GLib never falls back to dbus-launch.
struct BusConnection {
  GDBusConnection* bus = nullptr;
  explicit BusConnection(const std::string& address) {
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      std::cerr << "Warning: the session bus cannot be reached (" << (error ? error->message : "") << ")" << std::endl;
      g_clear_error(&error);
    }
  }
  ~BusConnection() {
    if (!bus) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
};

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// True when a running file manager took the item (or has it, not having
// answered in time).
bool show_in_file_manager(const std::optional<std::string>& address, const std::filesystem::path& item) {
  if (!address) return false;
  BusConnection connection(*address);
  GDBusConnection* bus = connection.bus;
  if (!bus || !name_has_owner(bus, kFileManagerName)) return false;
  GFile* file = g_file_new_for_path(item.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems", g_variant_new("(ass)", &uris, ""),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kShowItemsTimeoutMs, nullptr, &error);
  if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    std::cerr << "Warning: the file manager has not answered yet; the item is left for it to show" << std::endl;
    g_clear_error(&error);
    return true;
  }
  if (!reply) {
    std::cerr << "Warning: the file manager did not show the item (" << (error ? error->message : "no reply")
              << "); opening its folder instead" << std::endl;
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

Status XdgOpener::reveal(const std::filesystem::path& item) {
  if (show_in_file_manager(bus_address_ ? bus_address_ : session_bus_address(), item)) return {};
  return open(item.parent_path().string());
}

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
