/*
 * Runs a private gnome-keyring daemon for the tests. start() checks for the needed programs, makes
 * a throwaway folder and spawns dbus-run-session running the shell script, keeping one pipe to the
 * script's standard input and one from its standard output. It reads the bus address and a ready
 * line through read_line(), then points this process's DBUS_SESSION_BUS_ADDRESS at that bus.
 * Afterwards send_command() writes one command line and reads one answer line, so restart, freeze
 * and thaw run strictly one after another. lock_default_collection() bypasses the script and talks
 * to the daemon through libsecret on the same bus.
 */
#include "private_keyring.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

// Read in start() to copy this process's environment into the spawned session's, minus the dropped
// variables.
extern char** environ;

namespace arvelle::test {
namespace {

// The text of the last failure in start(), returned by unavailable_reason(); it stays empty once
// start() has succeeded.
std::string g_reason;
// A namespace global rather than a member, so the captureless atexit handler can still reach it
// and remove the folder.
std::string g_folder;  // the keyring's throwaway data and runtime folders

// The session script: prints the bus address, keeps one unlocked keyring
// daemon running (without a display, so no prompt can ever be shown) and
// waits for commands on its standard input. When the test process ends, its
// end of the pipe closes and the script stops the daemon, which ends the
// session bus with it.
constexpr const char* kScript = R"SH(
set -u
printf 'address %s\n' "$DBUS_SESSION_BUS_ADDRESS"
wait_for_name() {
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i+1)); [ "$i" -gt 200 ] && return 1; sleep 0.05
  done
}
start() {
  printf '%s' test-password | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  if wait_for_name; then echo ready; else echo failed; fi
}
start
while read -r command; do
  case "$command" in
    restart) kill "$daemon"; wait "$daemon" 2>/dev/null; start ;;
    freeze) kill -STOP "$daemon"; echo frozen ;;
    thaw) kill -CONT "$daemon"; echo thawed ;;
  esac
done
kill "$daemon" 2>/dev/null
wait "$daemon" 2>/dev/null
)SH";

// Searches each PATH entry for an executable file of that name, falling back to /usr/bin:/bin when
// PATH is unset. For PATH "/a:/b" it checks /a/name, then /b/name. The loop runs while start <=
// size, so an entry after a trailing colon is still tried.
bool have_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

PrivateKeyring* PrivateKeyring::instance() {
  // The lambda runs once per process, with thread-safe static initialisation, so a failed start is
  // remembered as nullptr and never retried.
  static PrivateKeyring* keyring = [] {
    auto* k = new PrivateKeyring();  // lives to the end of the process
    if (!k->start()) {
      delete k;
      return static_cast<PrivateKeyring*>(nullptr);
    }
    return k;
  }();
  return keyring;
}

std::string PrivateKeyring::unavailable_reason() { return g_reason; }

// Returns one line without its newline and keeps any bytes after it in pending_ for the next call.
// On a 20-second silence, end of file or a read error it returns an empty line, which never
// matches an expected answer.
std::string PrivateKeyring::read_line() {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd pfd{answer_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20'000) <= 0) return {};
    char buf[512];
    const ssize_t n = ::read(answer_fd_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool PrivateKeyring::start() {
  for (const char* program : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
    if (!have_program(program)) {
      g_reason = std::string("no Secret Service can be started: ") + program + " is not installed";
      return false;
    }
  }
  // mkdtemp replaces the XXXXXX in place, so dir_template then holds the created folder's path.
  char dir_template[] = "/tmp/arvelle-keyring-XXXXXX";
  if (!::mkdtemp(dir_template)) {
    g_reason = "no temporary folder for the keyring";
    return false;
  }
  const std::filesystem::path base(dir_template);
  g_folder = base.string();
  // Registered before any later step can fail, so the folder is removed even when start() returns
  // false.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  });
  std::filesystem::create_directories(base / "data");
  std::filesystem::create_directories(base / "run");
  // Limits the runtime folder to its owner (0700), which XDG_RUNTIME_DIR is expected to be.
  std::filesystem::permissions(base / "run", std::filesystem::perms::owner_all);

  int to_child[2], from_child[2];
  // O_CLOEXEC keeps these ends out of the child. The dup2 actions put copies on descriptors 0 and
  // 1 without that flag, so only those copies reach the script.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    g_reason = "no pipe for the keyring session";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The session bus talks on its standard error; the tests need none of it.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Display variables are dropped so the daemon cannot show a prompt. The bus address and XDG
    // folders are dropped so the private values added below are the only ones.
    for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_DATA_HOME=",
                             "XDG_RUNTIME_DIR="}) {
      if (entry.starts_with(drop)) goto skip;
    }
    env_text.emplace_back(entry);
  skip:;
  }
  env_text.push_back("XDG_DATA_HOME=" + (base / "data").string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (base / "run").string());
  std::vector<char*> envp;
  // envp and argv point into the strings of env_text and args_text, so those vectors must outlive
  // the spawn call.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_text{"dbus-run-session", "--", "sh", "-c", kScript};
  std::vector<char*> argv;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "dbus-run-session", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    g_reason = "dbus-run-session cannot be started";
    return false;
  }
  control_fd_ = to_child[1];
  answer_fd_ = from_child[0];
  // Reaps the session when it ends, so it never lingers as a zombie.
  std::thread([pid] {
    int status;
    ::waitpid(pid, &status, 0);
  }).detach();

  const std::string address_line = read_line();
  if (!address_line.starts_with("address ")) {
    g_reason = "the private D-Bus session did not start";
    return false;
  }
  if (read_line() != "ready") {
    g_reason = "gnome-keyring-daemon did not take the name org.freedesktop.secrets";
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_line.substr(8).c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}

bool PrivateKeyring::send_command(const std::string& command, const std::string& expected_answer) {
  const std::string line = command + "\n";
  // A short or failed write counts as failure without waiting for an answer.
  if (::write(control_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  return read_line() == expected_answer;
}

bool PrivateKeyring::restart_daemon() { return send_command("restart", "ready"); }
bool PrivateKeyring::freeze_daemon() { return send_command("freeze", "frozen"); }
bool PrivateKeyring::thaw_daemon() { return send_command("thaw", "thawed"); }

bool PrivateKeyring::lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS,
                                                    nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection) {
    GList* objects = g_list_append(nullptr, collection);
    // secret_service_lock_sync returns how many objects it locked, so exactly 1 means the one
    // default collection is now locked.
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1;
    g_list_free(objects);
    g_object_unref(collection);
  }
  // error is set by at most one of the calls, since the lock is only attempted when the alias
  // lookup returned a collection, so freeing it once here covers both.
  if (error) g_error_free(error);
  g_object_unref(service);
  return locked;
}

}  // namespace arvelle::test
