/*
 * Puts the standard per-user bus socket in the environment, unless a bus address is already set.
 */
#include "shell/session_bus.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace arvelle {

void name_session_bus() {
  // An empty address counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute XDG_RUNTIME_DIR is used; otherwise uid 1000 gives /run/user/1000.
  const std::string runtime = dir && dir[0] == '/' ? std::string(dir) : "/run/user/" + std::to_string(::getuid());
  // Escaped so that the path cannot break the D-Bus address syntax.
  char* escaped = g_dbus_address_escape_value((runtime + "/bus").c_str());
  const std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace arvelle
