#include "shell/session_bus.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace arvelle {

std::string dbus_address_value(std::string_view path) {
  std::string out;
  for (const unsigned char c : path) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

void name_session_bus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return;
  std::string runtime;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') runtime = dir;
  else runtime = "/run/user/" + std::to_string(::getuid());
  const std::string address = "unix:path=" + dbus_address_value(runtime + "/bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace arvelle
