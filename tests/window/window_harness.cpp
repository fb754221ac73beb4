/*
 * Gives the window tests their X11 environment and tools. It starts Xvfb, and openbox on demand,
 * as children that the kernel kills with this process, and exports the display so that GTK, Xlib
 * and death-test children all use it. pump_until steps the GLib main loop until a condition holds,
 * and every wait here rests on it: page scripts, page operations, the shell's window mapping and
 * the page's ready mark. private_display and start_window_manager do their work once per process,
 * and SetUp has to pick the display before GTK is initialised. The remaining helpers open their
 * own short Xlib connection on DISPLAY to find windows, fake keys or send a close request.
 */
#include "window_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "core/command_tables.hpp"
#include "core/menu.hpp"
#include "core/registries.hpp"
#include "shell/page_operations.hpp"

// Last: Xlib defines macros (Status, None, True) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace arvelle::test {

namespace fs = std::filesystem;

// Tries each PATH entry in order and returns the first executable match; without PATH it searches
// "/usr/bin:/bin". With PATH "/a:/b" it tries /a/Xvfb, then /b/Xvfb, then gives nullopt once the
// last entry, which has no colon, fails.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Starts a program that ends with this process: the kernel kills it when
// its parent dies, however the test process ends.
pid_t start_tied(const std::vector<std::string>& argv) {
  // Made before the fork: the child of a process with threads may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The child asks for SIGKILL when its parent dies; if the parent already died between fork and
  // prctl, that signal will never come, so the child exits instead of running untied.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // On fork failure this is -1; an exec failure shows only as the child exiting with 127.
  return pid;
}

namespace {

// "-displayfd" makes Xvfb choose a free display itself and write its number and a newline to the
// inherited write end of the pipe.
std::optional<std::string> start_xvfb() {
  auto xvfb = find_program("Xvfb");
  if (!xvfb) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  start_tied({*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
              "-noreset"});
  ::close(fds[1]);
  // The parent's write end is closed above, so when Xvfb dies without writing, the read sees end
  // of file and the empty number gives nullopt; "7\n" gives ":7".
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) return std::nullopt;
  return ":" + number;
}

// True once a window manager has announced itself on the root window.
bool window_manager_running() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A window manager sets _NET_SUPPORTING_WM_CHECK on the root to one window id, so one item read
  // as a window counts as running.
  const bool running = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data) == Success &&
                       count == 1;
  if (data) XFree(data);
  XCloseDisplay(display);
  return running;
}

}  // namespace

std::optional<std::string> private_display() {
  // Computed once per process; ARVELLE_TEST_DISPLAY carries the started display to death-test
  // children, which then start no Xvfb of their own.
  static const std::optional<std::string> display = []() -> std::optional<std::string> {
    // A death-test child reuses the display its parent started.
    if (const char* inherited = std::getenv("ARVELLE_TEST_DISPLAY")) return std::string(inherited);
    auto started = start_xvfb();
    if (started) ::setenv("ARVELLE_TEST_DISPLAY", started->c_str(), 1);
    return started;
  }();
  // Re-exported on every call, since a test may have changed DISPLAY; GDK is forced onto X11
  // because the helpers here take X window ids from GDK.
  if (display) {
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  return display;
}

// Drains every pending event without blocking, then checks done, then the deadline, so done gets
// at least one check even with a zero limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

nlohmann::json page_call(WebKitWebView* view, const std::string& body) {
  // The body runs inside an async function in a try block, so both a returned value and a thrown
  // error come back as one JSON string; undefined becomes null.
  const std::string wrapped =
      "try { const v = await (async () => {" + body +
      "\n})(); return JSON.stringify({value: v === undefined ? null : v}); }"
      " catch (e) { return JSON.stringify({error: e instanceof Error ? e.message : String(e)}); }";
  struct State {
    bool done = false;
    std::string text;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          s->text = text ? text : "null";
          g_free(text);
          g_object_unref(value);
        } else {
          // A call WebKit itself rejects is given the same {"error": ...} shape as a throw inside
          // the page.
          s->text = nlohmann::json{{"error", std::string("script failed: ") + (error ? error->message : "")}}.dump();
          g_clear_error(&error);
        }
        s->done = true;
      },
      &state);
  if (!pump_until([&] { return state.done; })) return {{"error", "the page did not answer"}};
  // Parsing without exceptions turns text that is not JSON into a discarded value instead of
  // throwing.
  return nlohmann::json::parse(state.text, nullptr, false);
}

Result<OJson> run_page_operation(App& app, const std::string& name, const nlohmann::json& args) {
  // The answer may come from a worker thread, and after a time-out here.
  auto answer = std::make_shared<std::promise<Result<OJson>>>();
  auto answered = answer->get_future();
  // A false dispatch means the operation name is not granted, and no answer will come.
  if (!page_operations().dispatch(app, name, args, [answer](Result<OJson> r) { answer->set_value(std::move(r)); }))
    return fail(operation_not_granted(name));
  // Polls the future with a zero wait after each main-loop round, so callbacks that need the main
  // loop can still run.
  if (!pump_until([&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
    return fail("the operation did not answer");
  return answered.get();
}

ShellConfig::ShellConfig(CommandTable extra_rows)
    : dispatcher([&] {
        // The extra rows are appended after every built-in command.
        CommandTable rows = all_commands();
        for (auto& row : extra_rows) rows.push_back(std::move(row));
        return rows;
      }()) {
  // config points into this same object, so a copy's config would still point at the original's
  // dispatcher.
  config.dispatcher = &dispatcher;
  config.register_state = [](App& app) {
    app.manage(std::make_shared<ProcessRegistry>());
    app.manage(std::make_shared<SidecarRegistry>());
  };
  config.setup_hook = run_setup_hook;
  config.menu_handler = handle_menu_event;
}

// root_ is declared before home_, so the temp root already exists when home_ is built from it.
IsolatedHome::IsolatedHome() : home_(root_ / "home") {
  for (const char* dir : {"home", "home/Documents", "data", "config", "cache"}) fs::create_directories(root_ / dir);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  ::setenv("XDG_DOCUMENTS_DIR", (home_ / "Documents").c_str(), 1);
}

bool start_window_manager() {
  static const bool started = [] {
    // An already running window manager is used as is; otherwise openbox is started and polled
    // every 20 ms for up to 30 s.
    if (window_manager_running()) return true;
    auto openbox = find_program("openbox");
    if (!openbox) return false;
    start_tied({*openbox, "--sm-disable"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!window_manager_running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }();
  return started;
}

void WindowTest::SetUp() {
  // The display is chosen before GTK starts so that gtk_init_check opens the private display; the
  // static keeps the first attempt's result for every later test.
  if (!private_display()) GTEST_SKIP() << "Xvfb is not installed; the window tests need it (apt-get install xvfb)";
  home_ = std::make_unique<IsolatedHome>();
  static const bool gtk_ready = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(gtk_ready) << "GTK could not open the private display";
}

void WindowTest::start_shell(CommandTable extra_rows, std::optional<PageSource> page) {
  // The shell keeps a reference to its configuration for its whole life.
  config_ = std::make_unique<ShellConfig>(std::move(extra_rows));
  // The configuration is released and the shell is never deleted, so both outlive the test.
  shell_ = new GtkWindowShell(config_.release()->config, page ? std::move(*page) : embedded_page());
  auto started = shell_->start();
  ASSERT_TRUE(started) << started.error();
  // Waits until GTK has mapped the window, so key presses and close requests have a real X window
  // to go to.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->gtk_window())); }));
}

void WindowTest::wait_page_ready() {
  ASSERT_TRUE(pump_until([&] {
    // The page marks its body with data-ready="true" once it is ready; an error reply has no
    // "value" and reads as false.
    auto r = page_call(view(), "return document.body && document.body.dataset.ready === 'true';");
    return r.value("value", false);
  }));
}

// Walks the whole tree from the root every 20 ms and returns the first viewable window whose name
// equals title, or 0 if none appears within limit.
unsigned long find_window_by_title(const std::string& title, std::chrono::milliseconds limit) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned long found = 0;
  std::function<void(::Window)> walk = [&](::Window w) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(display, w, &name) && name) {
      if (title == name && XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable && !found)
        found = w;
      XFree(name);
    }
    ::Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) walk(children[i]);
      if (children) XFree(children);
    }
  };
  // Windows come and go while the tree is walked (a starting program makes
  // and drops some): asking after one that is gone is no error here, where
  // Xlib's own handler would end the test program.
  XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  while (!found && std::chrono::steady_clock::now() < deadline) {
    walk(DefaultRootWindow(display));
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Errors still in flight are collected while the ignoring handler is set, and only then is the
  // old handler restored.
  XSync(display, False);
  XCloseDisplay(display);
  XSetErrorHandler(before);
  return found;
}

// Focuses the window, presses the keys in order and releases them in reverse; {"Control_L","q"}
// gives Ctrl down, q down, q up, Ctrl up, as a held modifier.
void press_keys(unsigned long window, const std::vector<std::string>& keysyms) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::vector<KeyCode> codes;
  for (const auto& name : keysyms) codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace arvelle::test

namespace arvelle::test {

void type_into(GtkWindowShell& shell, const std::vector<std::string>& keysyms) {
  // Uses the X id of the shell's GTK window, which exists only once the window is realised, as
  // start_shell ensures.
  press_keys(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(shell.gtk_window()))), keysyms);
}

void close_as_window_manager(GtkWindowShell& shell) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const ::Window window = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(shell.gtk_window())));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // Sent straight to the window with no event mask, so it reaches the client that created the
  // window, which sees it as a window manager's request.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
}

void WindowTest::keep_child_temp_inside_home() {
  const std::filesystem::path inside = home_->root() / "death-test-tmp";
  std::filesystem::create_directories(inside);
  // The child finds TMPDIR already set to its parent's folder and keeps it.
  ::setenv("TMPDIR", inside.c_str(), 0);
}

}  // namespace arvelle::test
