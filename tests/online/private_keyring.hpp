// A real gnome-keyring in a D-Bus session of this test process alone: the
// tests of one process never meet another's items, and nothing reaches the
// user's own keyring. The bus address is put into this process's
// environment, so the backends it starts use the same keyring.
#pragma once

#include <optional>
#include <string>

namespace arvelle::test {

class PrivateKeyring {
 public:
  // Starts the session once per process; nothing when it cannot (the reason
  // is then in unavailable_reason()).
  static PrivateKeyring* instance();
  static std::string unavailable_reason();

  // Ends the keyring daemon and starts a new one on the same bus, over the
  // same keyring files.
  bool restart_daemon();
  // Stops the daemon where it stands (it answers nothing, as when an unlock
  // prompt waits for a person) and lets it go on.
  bool freeze_daemon();
  bool thaw_daemon();
  // Locks the default collection, as a screen lock or a timeout would.
  bool lock_default_collection();

 private:
  PrivateKeyring() = default;
  bool start();
  bool send_command(const std::string& command, const std::string& expected_answer);
  std::string read_line();

  int control_fd_ = -1;
  int answer_fd_ = -1;
  std::string pending_;
};

}  // namespace arvelle::test
