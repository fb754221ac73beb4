// The window as the desktop sees it, and what start-up leaves for later:
// the executable's window carries the desktop entry's class and the icon in
// its three sizes; start-up work waits for the page's load; no session bus
// is ever started on the fly.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <stdexcept>
#include <set>
#include <thread>

#include "online/loopback_listener.hpp"
#include "support/desktop_entry.hpp"
#include "support/headless.hpp"
#include "window_harness.hpp"

// Last: Xlib defines macros (Status, None, True) that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the X server holds about the mapped top-level window of `pid`.
struct ClientWindow {
  std::string res_name, res_class;
  std::set<std::pair<long, long>> icon_sizes;  // from _NET_WM_ICON
};

std::optional<ClientWindow> client_window_of(pid_t pid, std::chrono::milliseconds limit) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom wm_icon = XInternAtom(display, "_NET_WM_ICON", False);
  auto cardinals = [&](::Window w, Atom property) {
    std::vector<long> values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, property, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &count, &left,
                           &data) == Success &&
        data) {
      // Format-32 items come as longs.
      if (format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
      XFree(data);
    }
    return values;
  };
  std::optional<ClientWindow> found;
  std::function<void(::Window)> walk = [&](::Window w) {
    if (found) return;
    XWindowAttributes attrs;
    const auto pids = cardinals(w, wm_pid);
    if (!pids.empty() && pids[0] == pid && XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable) {
      ClientWindow client;
      XClassHint hint{};
      if (XGetClassHint(display, w, &hint)) {
        client.res_name = hint.res_name ? hint.res_name : "";
        client.res_class = hint.res_class ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      const auto icon = cardinals(w, wm_icon);
      for (size_t at = 0; at + 2 <= icon.size();) {
        const long width = icon[at], height = icon[at + 1];
        client.icon_sizes.insert({width, height});
        at += 2 + static_cast<size_t>(width * height);
      }
      found = client;
      return;
    }
    ::Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) walk(children[i]);
      if (children) XFree(children);
    }
  };
  // A window may show before its class and icon have all reached the X
  // server: it is looked at again until it carries both, or time is up.
  const auto complete = [&] { return found && !found->res_class.empty() && !found->icon_sizes.empty(); };
  std::optional<ClientWindow> latest;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Windows come and go while the tree is walked: asking after one that is
  // gone is no error here, where Xlib's own handler would end the program.
  XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  while (std::chrono::steady_clock::now() < deadline) {
    found.reset();
    walk(DefaultRootWindow(display));
    if (found) latest = found;
    if (complete()) break;
    std::this_thread::sleep_for(20ms);
  }
  XSync(display, False);
  XCloseDisplay(display);
  XSetErrorHandler(before);
  return latest;
}

// The executable with its window, in a process group of its own so that
// its page's processes end with it.
Result<ChildProcess> spawn_window_app(bool capture_stderr = false) {
  SpawnOptions options;
  options.argv = {ARVELLE_BIN};
  options.capture_stdout = false;
  options.capture_stderr = capture_stderr;
  options.own_process_group = true;
  return ChildProcess::spawn(options);
}

TEST(ExecutableWindow, CarriesTheDesktopEntrysClassAndTheIconInThreeSizes) {
  if (!private_display()) GTEST_SKIP() << "Xvfb is not installed";
  IsolatedHome home;
  auto app = spawn_window_app();
  ASSERT_TRUE(app) << app.error();
  const auto window = client_window_of(app->pid(), 30s);
  (void)app->kill();
  (void)app->wait();
  ASSERT_TRUE(window) << "the window did not appear";

  const auto entry = desktop_entry_keys(fs::path(ARVELLE_SOURCE_DIR) / "data" / "com.tandrel.arvelle.desktop.in");
  ASSERT_TRUE(entry.contains("StartupWMClass"));
  EXPECT_EQ(window->res_class, entry.at("StartupWMClass"));
  EXPECT_EQ(window->res_name, "com.tandrel.arvelle");
  EXPECT_EQ(entry.at("Icon"), "com.tandrel.arvelle");
  const std::set<std::pair<long, long>> sizes{{32, 32}, {128, 128}, {256, 256}};
  EXPECT_EQ(window->icon_sizes, sizes);
}

// Accepts connections on 127.0.0.1 and answers none until released; then
// closes them.
class HeldServer {
 public:
  HeldServer() {
    auto listener = LoopbackListener::bind();
    if (!listener || !listener->set_nonblocking()) throw std::runtime_error("no loopback listener");
    port_ = listener->port().value();
    thread_ = std::thread([this, listener = std::move(*listener)]() mutable {
      std::vector<CallbackConnection> held;
      while (!released_.load()) {
        auto accepted = listener.try_accept();
        if (accepted && *accepted) {
          held.push_back(std::move(**accepted));
          accepted_.fetch_add(1);
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
    });
  }
  ~HeldServer() { release(); }
  void release() {
    released_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

bool grants_split(const fs::path& settings) {
  auto document = nlohmann::json::parse(read_file(settings), nullptr, false);
  return document.is_object() && document.value("google_grants_split", false);
}

class StartupOrderTest : public WindowTest {};

// The grant split of the start-up migrations marks settings.json; it must
// not happen while the page is still loading, and must once it has loaded.
TEST_F(StartupOrderTest, MigrationsStartOnceThePageHasLoaded) {
  const fs::path settings = home_->root() / "data" / "com.tandrel.arvelle" / "settings.json";
  write_file(settings, R"({"google_grants_split": false})");
  HeldServer server;
  PageSource page;
  page.csp = "default-src 'self'; img-src " + server.origin();
  page.file = [&server](std::string_view path) -> std::optional<std::string> {
    if (path != "index.html") return std::nullopt;
    return "<!doctype html><title>Held</title><img src=\"" + server.origin() + "/held.png\">";
  };
  start_shell({}, page);
  ASSERT_TRUE(pump_until([&] { return server.accepted() > 0; })) << "the page never asked for its image";
  // Long enough for migrations started with the window to have marked the
  // file (they take milliseconds); still well inside the load deadline.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  pump_until([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_TRUE(webkit_web_view_is_loading(view()));
  EXPECT_FALSE(grants_split(settings)) << "the migrations ran while the page was loading";

  server.release();
  EXPECT_TRUE(pump_until([&] { return grants_split(settings); })) << read_file(settings);
}

// Without a session bus address neither the window nor the headless bridge
// may run dbus-launch: a stand-in of it on the search path records any call.
TEST(SessionBus, IsNeverStartedOnTheFly) {
  if (!private_display()) GTEST_SKIP() << "Xvfb is not installed";
  IsolatedHome home;
  const fs::path bin = home.root() / "bin";
  const fs::path calls = home.root() / "dbus-launch-calls";
  fs::create_directories(bin);
  write_file(bin / "dbus-launch", "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexit 1\n");
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  const fs::path runtime = home.root() / "runtime";
  fs::create_directories(runtime);
  const fs::path settings = home.root() / "data" / "com.tandrel.arvelle" / "settings.json";
  write_file(settings, R"({"google_grants_split": false})");

  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_address = saved ? saved : "";
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto app = spawn_window_app(/*capture_stderr=*/true);
  HeadlessOptions headless_options;
  headless_options.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
  auto headless = std::make_unique<Headless>(headless_options);
  ::setenv("PATH", saved_path.c_str(), 1);
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
  ASSERT_TRUE(app) << app.error();

  // The keyring is asked for by the headless bridge's keychain read and, in
  // the window, by the migrations, whose grant split then finds no keyring
  // to read and says so (leaving the file for a later start).
  EXPECT_EQ(ok_of(headless->call("get_api_key_from_keychain")), "");
  headless->close_input();
  headless->wait_exit();
  const int err_fd = app->stderr_fd();
  ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
  const std::string ran = "Warning: failed to copy Google tokens to the Gemini grant: Keychain read error";
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!err.contains(ran) && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    const ssize_t n = ::read(err_fd, buf, sizeof buf);
    if (n > 0) err.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(err.contains(ran)) << "the window's start-up migrations did not reach the keyring:\n" << err;
  EXPECT_FALSE(grants_split(settings)) << "a split without the tokens it copies";
  (void)app->kill();
  (void)app->wait();
  EXPECT_FALSE(fs::exists(calls)) << read_file(calls);
}

}  // namespace
}  // namespace arvelle::test
