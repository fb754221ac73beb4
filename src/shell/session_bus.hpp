// The session bus the process and its children use.
#pragma once

#include <string>
#include <string_view>

namespace arvelle {

// With no session bus address in the environment, GLib and libdbus fall
// back to "autolaunch:", which runs dbus-launch: it starts a bus daemon of
// its own that outlives the application, and the keyring, the toolkit's
// accessibility bridge and the web view each wait on it at start. The
// standard per-user socket is named instead ($XDG_RUNTIME_DIR/bus, else
// /run/user/<uid>/bus): a bus listening there is used as before, and
// without one connections fail at once (no Secret Service, no keyring). An
// address already set is left alone.
void name_session_bus();

// `path` as the value of a D-Bus address ("unix:path=<value>"): bytes
// outside the optionally-escaped set become %XX.
std::string dbus_address_value(std::string_view path);

}  // namespace arvelle
