// The session bus the process and its children use.
#pragma once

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

}  // namespace arvelle
