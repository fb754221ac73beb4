// What the backend expects of the platform. The shell (src/shell/) gives
// one implementation per backend: the GTK window and the headless bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

// Well-known folders of the user and of the application.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // The per-user data folder joined with the application identifier.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // Where the sidecar programs live (sidecars/yt-dlp, sidecars/transcribe).
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  virtual Result<std::filesystem::path> home_dir() const = 0;
  // The user's Documents folder, when there is one.
  virtual std::optional<std::filesystem::path> documents_dir() const = 0;
  // The user's Downloads and Desktop folders, when there are such.
  virtual std::optional<std::filesystem::path> downloads_dir() const { return std::nullopt; }
  virtual std::optional<std::filesystem::path> desktop_dir() const { return std::nullopt; }
};

// Application events for the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe from any thread.
  virtual void emit(std::string_view name, const OJson& payload) = 0;
};

// The one window and its page. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual void eval_script(const std::string& script) = 0;
  virtual std::optional<bool> devtools_open() = 0;  // nothing when it cannot tell
  virtual void open_devtools() = 0;
  virtual void close_devtools() = 0;

  // The size of the page (below the menu bar), in the window's units.
  struct Size {
    int width = 0;
    int height = 0;
  };
  struct State {
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
  };
  virtual std::string title() = 0;
  virtual void set_title(const std::string& title) = 0;
  // The page's size as last laid out, or as last asked for until the
  // window is laid out anew.
  virtual Size inner_size() = 0;
  // Asks for a page of this size; the window's minimum size still holds.
  // Fails, changing nothing, when the window with what it holds around
  // the page would be larger than its screen shows (the work area of its
  // monitor) or than the window system makes one.
  virtual Status set_inner_size(Size size) = 0;
  // The state as the window manager last reported it.
  virtual State state() = 0;
  virtual void minimize() = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  // Closes the window as the user would; the application then ends.
  virtual void close() = 0;
};

// The shell's event loop, its window and its end.
class Shell : public EventSink {
 public:
  // Runs `task` on the main thread. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // The window with this label, or nullptr. Main thread only.
  virtual Window* window(std::string_view label) = 0;
  // Ends the process with `code` at once; blocked worker threads cannot
  // hold it back.
  [[noreturn]] virtual void exit(int code) = 0;
  // Runs `task` on the main thread once the window's page has loaded; at
  // once where there is no page. Start-up work the page does not need goes
  // here, so that it does not compete with the page's own start. Main
  // thread only.
  virtual void after_page_loaded(std::function<void()> task) { task(); }
};

// A native dialog. show() blocks the calling worker thread until the user
// answers; the dialog itself runs on the main thread. No paths means the
// user cancelled (a message box answers nothing either way).
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, matched case-insensitively
};

struct DialogRequest {
  // Folder and Files are the pickers of the commands (one folder; many
  // files); Message, Open and Save are the page's own dialogs.
  enum class Kind { Folder, Files, Message, Open, Save };
  enum class Level { Info, Warning, Error };
  Kind kind = Kind::Folder;
  std::string title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> start;  // folder the dialog opens in
  // Message: the text, its level and the label of its one button.
  std::string text;
  Level level = Level::Info;
  std::optional<std::string> button;
  // Open: folders in place of files; more than one.
  bool folders = false;
  bool multiple = false;
  // Save: the file name proposed.
  std::optional<std::string> name;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::vector<std::string>> show(const DialogRequest& request) = 0;
  // When the application ends: every open dialog is answered as cancelled
  // and closed, and any asked for later is answered so at once. Main thread.
  virtual void cancel_all() {}
};

// Opens a URL or a file with the user's default application, or shows an
// item selected in its folder.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open(const std::string& target) = 0;
  // `item` is absolute and exists.
  virtual Status reveal(const std::filesystem::path& item) = 0;
};

}  // namespace arvelle
