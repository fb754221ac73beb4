#include "shell/session_bus.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace arvelle {
namespace {

// `path` as the value of a D-Bus address ("unix:path=<value>"): bytes
// outside the optionally-escaped set become %XX.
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

}  // namespace

void name_session_bus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime = dir && dir[0] == '/' ? std::string(dir) : "/run/user/" + std::to_string(::getuid());
  const std::string address = "unix:path=" + dbus_address_value(runtime + "/bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace arvelle
