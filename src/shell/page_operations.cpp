#include "shell/page_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "shell/page_files.hpp"
#include "shell/webkit_scopes.hpp"
#include "shell/xdg_paths.hpp"

#ifndef ARVELLE_VERSION
#define ARVELLE_VERSION "0.1.0"
#endif

namespace arvelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotGranted = "operation {} is not granted to the page";
constexpr const char* kForbiddenPath = "forbidden path: {}";
constexpr const char* kForbiddenUrl = "URL not allowed to be opened: {}";
constexpr const char* kNothingToReveal = "there is no file or folder to reveal at {}";
constexpr const char* kUnknownFolder = "the {} folder cannot be determined";
constexpr const char* kNoWindow = "window not found: {}";
constexpr const char* kNoOpener = "No opener is available";
constexpr const char* kNoDialogs = "No dialogs are available";
constexpr const char* kNoFileReads = "Files are read whole only by the window's page";
constexpr const char* kMainWindow = "main";
// GTK keeps window sizes within 16 bits.
constexpr double kLargestSide = 32767;

// ---- argument checks ----

// Bounds of the texts that the page hands to the window system, in bytes of
// UTF-8. A title becomes a property of the X window, and the X server
// refuses one past its largest request (GDK then ends the process); the
// text of a message box is laid out whole, which holds the window for about
// a minute at a few megabytes. Both bounds lie far beyond any title bar or
// message a person reads.
constexpr std::size_t kMaxTitleBytes = std::size_t{4} << 10;
constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 10;
// A button's label and a filter's name are laid out on one line, unbroken:
// a few thousand characters make the dialog wider than GDK makes a window.
constexpr std::size_t kMaxLabelBytes = 256;
// A file name and a path are no longer than the system takes (NAME_MAX,
// PATH_MAX); an extension is part of a file name.
constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kMaxPathBytes = 4096;
// How much of a path too long to be taken its refusal shows.
constexpr std::size_t kShownPathBytes = 256;
// Each extension becomes a pattern that the file chooser tries on every
// file it lists; real pages offer a handful.
constexpr std::size_t kMaxFilters = 64;
constexpr std::size_t kMaxExtensions = 64;

// GTK takes C strings: a NUL would end the text early, and the window would
// show, or a dialog start in, something else than what was asked.
std::optional<std::string> text_complaint(std::string_view text, std::size_t max_bytes, std::string_view what) {
  if (text.size() > max_bytes) return std::string(what) + " is at most " + std::to_string(max_bytes) + " bytes";
  if (text.find('\0') != std::string_view::npos) return std::string(what) + " holds no NUL character";
  return std::nullopt;
}

auto bounded(std::size_t max_bytes, const char* what) {
  return [max_bytes, what](const Json& value) {
    return text_complaint(value.get_ref<const std::string&>(), max_bytes, what);
  };
}

const auto check_title = bounded(kMaxTitleBytes, "a title");
const auto check_message = bounded(kMaxMessageBytes, "a message");
const auto check_label = bounded(kMaxLabelBytes, "a label");

// A path is handed to the system, which reads a NUL as its end and opens
// nothing longer than PATH_MAX: a longer path is refused before anything is
// opened, and named shortened.
std::optional<std::string> check_path(const Json& value) {
  const std::string& path = value.get_ref<const std::string&>();
  if (path.size() > kMaxPathBytes)
    return "a path is at most " + std::to_string(kMaxPathBytes) + " bytes: " + utf8_lossy(shortened(path, kShownPathBytes));
  if (path.find('\0') != std::string::npos) return "a path holds no NUL character";
  return std::nullopt;
}

std::optional<std::string> check_url(const Json& value) {
  if (has_control_character(value.get_ref<const std::string&>())) return "a URL holds no control characters";
  return std::nullopt;
}

std::optional<std::string> one_of(const Json& value, std::initializer_list<const char*> names) {
  std::string list;
  for (const char* name : names) {
    if (value.get_ref<const std::string&>() == name) return std::nullopt;
    list += list.empty() ? std::string("`") + name + "`" : std::string(", `") + name + "`";
  }
  return "unknown variant `" + value.get<std::string>() + "`, expected one of " + list;
}

std::optional<std::string> check_folder_name(const Json& value) {
  return one_of(value, {"home", "appData", "documents", "downloads", "desktop", "resource"});
}

std::optional<std::string> check_level(const Json& value) { return one_of(value, {"info", "warning", "error"}); }

// The folder a dialog starts in.
std::optional<std::string> check_absolute(const Json& value) {
  const std::string& path = value.get_ref<const std::string&>();
  if (auto complaint = text_complaint(path, kMaxPathBytes, "a path")) return complaint;
  if (fs::path(path).is_absolute()) return std::nullopt;
  return "`" + path + "` is not an absolute path";
}

std::optional<std::string> check_file_name(const Json& value) {
  const std::string& name = value.get_ref<const std::string&>();
  if (auto complaint = text_complaint(name, kMaxFileNameBytes, "a file name")) return complaint;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return "`" + name + "` is not a file name";
  return std::nullopt;
}

// [{"name": "Video", "extensions": ["mp4", "webm"]}, ...]
std::optional<std::string> check_filters(const Json& value) {
  if (value.size() > kMaxFilters) return "a dialog has at most " + std::to_string(kMaxFilters) + " filters";
  for (const auto& filter : value) {
    if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
        !filter.contains("extensions") || !filter["extensions"].is_array())
      return "a filter is an object with a string `name` and an array `extensions`";
    if (auto complaint = text_complaint(filter["name"].get_ref<const std::string&>(), kMaxLabelBytes, "a filter name"))
      return complaint;
    if (filter["extensions"].size() > kMaxExtensions)
      return "a filter has at most " + std::to_string(kMaxExtensions) + " extensions";
    for (const auto& ext : filter["extensions"]) {
      if (!ext.is_string() || ext.get_ref<const std::string&>().empty() ||
          ext.get_ref<const std::string&>().find('/') != std::string::npos)
        return "an extension is a non-empty string without `/`";
      if (auto complaint = text_complaint(ext.get_ref<const std::string&>(), kMaxFileNameBytes, "an extension"))
        return complaint;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_side(const Json& value) {
  const double side = value.get<double>();
  if (side >= 1 && side <= kLargestSide && std::floor(side) == side) return std::nullopt;
  return "a side is a whole number from 1 to 32767";
}

// ---- application and folders ----

Result<OJson> app_info(App&, const Args&) {
  OJson info = OJson::object();
  info["name"] = kProductName;
  info["version"] = ARVELLE_VERSION;
  info["identifier"] = kAppIdentifier;
  return info;
}

Result<OJson> folder_path(App& app, const Args& args) {
  const std::string& name = args.string("folder");
  const PathResolver& paths = app.paths();
  std::optional<fs::path> dir;
  if (name == "home" || name == "appData" || name == "resource") {
    auto found = name == "home" ? paths.home_dir() : name == "appData" ? paths.app_data_dir() : paths.resource_dir();
    if (!found) return fail(found.error());
    dir = std::move(*found);
  } else {
    dir = name == "documents" ? paths.documents_dir() : name == "downloads" ? paths.downloads_dir() : paths.desktop_dir();
    if (!dir) return fail(format_message(kUnknownFolder, name));
  }
  return OJson(utf8_lossy(dir->native()));
}

// ---- file reading and the opener ----

std::vector<fs::path> readable_folders(const App& app) {
  std::vector<fs::path> folders;
  if (auto home = app.paths().home_dir()) folders.push_back(*home);
  if (auto downloads = app.paths().downloads_dir()) folders.push_back(*downloads);
  if (auto desktop = app.paths().desktop_dir()) folders.push_back(*desktop);
  return folders;
}

// The asked path opened once, links followed, and judged by the file that
// was opened (see open_in_scope); what is read or shown is that file.
std::expected<OpenedInScope, OpenFailure> open_readable(const App& app, const std::string& asked, int flags) {
  return open_in_scope(fs::path(asked), readable_folders(app), flags);
}

std::string forbidden_path(const std::string& asked) { return format_message(kForbiddenPath, utf8_lossy(asked)); }

// O_PATH answers for folders, unreadable files and FIFOs alike, without
// reading or waiting.
Result<OJson> fs_exists(App& app, const Args& args) {
  const std::string& asked = args.string("path");
  auto opened = open_readable(app, asked, O_PATH);
  if (opened) return OJson(true);
  if (opened.error().kind == ScopeFailure::Forbidden) return fail(forbidden_path(asked));
  return OJson(false);
}

// The regular file at the asked path, opened for reading without waiting
// on a FIFO.
Result<Fd> open_readable_file(const App& app, const std::string& asked) {
  auto opened = open_readable(app, asked, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error().kind == ScopeFailure::Forbidden) return fail(forbidden_path(asked));
    return fail(os_error_text(opened.error().error));
  }
  if (auto regular = require_regular_file(opened->fd.get()); !regular) return fail(regular.error());
  return std::move(opened->fd);
}

// The window's page reads a file whole as bytes: the file is opened and
// judged here, once, and the open file is handed to the page's own process,
// which reads it into the page's array (page_files.hpp). {"handle", "size"}.
Result<OJson> fs_read_open(App& app, const Args& args) {
  PageFiles* files = app.state<PageFiles>();
  if (!files) return fail(kNoFileReads);
  auto file = open_readable_file(app, args.string("path"));
  if (!file) return fail(file.error());
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return fail(os_error_text(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  auto handle = files->hand_over(std::move(*file), size);
  if (!handle) return fail(handle.error());
  return OJson{{"handle", *handle}, {"size", size}};
}

// Lower-case scheme followed by ':' ("https://x" -> "https").
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool url_may_be_opened(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme == "http" || scheme == "https") return url.substr(scheme.size(), 3) == "://";
  return false;
}

Result<OJson> done(const Status& status) {
  if (!status) return fail(status.error());
  return OJson(nullptr);
}

Result<OJson> open_url(App& app, const Args& args) {
  const std::string& url = args.string("url");
  if (!url_may_be_opened(url)) return fail(format_message(kForbiddenUrl, url));
  Opener* opener = app.state<Opener>();
  if (!opener) return fail(kNoOpener);
  return done(opener->open(url));
}

Result<OJson> reveal_item(App& app, const Args& args) {
  const std::string& asked = args.string("path");
  auto opened = open_readable(app, asked, O_PATH);
  if (!opened) {
    if (opened.error().kind == ScopeFailure::Forbidden) return fail(forbidden_path(asked));
    return fail(format_message(kNothingToReveal, utf8_lossy(asked)));
  }
  Opener* opener = app.state<Opener>();
  if (!opener) return fail(kNoOpener);
  return done(opener->reveal(opened->real));
}

// ---- dialogs ----

void read_common(DialogRequest& request, const Args& args) {
  request.title = args.optional_string("title").value_or("");
  request.start = args.optional_string("folder");
  for (const auto& filter : args.value("filters"))
    request.filters.push_back({filter["name"].get<std::string>(), filter["extensions"].get<std::vector<std::string>>()});
}

Result<std::optional<std::vector<std::string>>> ask(App& app, const DialogRequest& request) {
  Dialogs* dialogs = app.state<Dialogs>();
  if (!dialogs) return fail(kNoDialogs);
  return dialogs->show(request);
}

OJson first_or_null(const std::optional<std::vector<std::string>>& paths) {
  if (!paths || paths->empty()) return OJson(nullptr);
  return OJson(utf8_lossy(paths->front()));
}

Result<OJson> dialog_message(App& app, const Args& args) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Message;
  request.text = args.string("text");
  request.title = args.optional_string("title").value_or("");
  const std::string level = args.optional_string("level").value_or("info");
  request.level = level == "error"     ? DialogRequest::Level::Error
                  : level == "warning" ? DialogRequest::Level::Warning
                                       : DialogRequest::Level::Info;
  request.button = args.optional_string("button");
  auto shown = ask(app, request);
  if (!shown) return fail(shown.error());
  return OJson(nullptr);
}

Result<OJson> dialog_open(App& app, const Args& args) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Open;
  read_common(request, args);
  request.folders = args.optional_bool("directory").value_or(false);
  request.multiple = args.optional_bool("multiple").value_or(false);
  auto picked = ask(app, request);
  if (!picked) return fail(picked.error());
  if (!request.multiple) return first_or_null(*picked);
  if (!*picked) return OJson(nullptr);
  OJson out = OJson::array();
  for (const auto& path : **picked) out.push_back(utf8_lossy(path));
  return out;
}

Result<OJson> dialog_save(App& app, const Args& args) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Save;
  read_common(request, args);
  request.name = args.optional_string("name");
  auto picked = ask(app, request);
  if (!picked) return fail(picked.error());
  return first_or_null(*picked);
}

// ---- the window ----

const ArgSpec kWindowArg{"window", ArgKind::String, true};

// Runs `op` on the window the page names ("main" when it names none).
template <class Op>
CommandFn on_window(Op op) {
  return [op](App& app, const Args& args) -> Result<OJson> {
    const std::string label = args.optional_string("window").value_or(kMainWindow);
    Window* window = app.shell().window(label);
    if (!window) return fail(format_message(kNoWindow, label));
    return op(*window, args);
  };
}

OJson size_record(Window::Size size) { return OJson{{"width", size.width}, {"height", size.height}}; }

CommandTable rows() {
  using A = ArgKind;
  const JoinFailure reject = join::reject();
  return {
      {"app_info", Mode::Sync, {}, nullptr, app_info},
      {"path", Mode::Sync, {{"folder", A::String, false, check_folder_name}}, nullptr, folder_path},
      {"fs_exists", Mode::Blocking, {{"path", A::String, false, check_path}}, reject, fs_exists},
      {"fs_read_open", Mode::Blocking, {{"path", A::String, false, check_path}}, reject, fs_read_open},
      {"open_url", Mode::Blocking, {{"url", A::String, false, check_url}}, reject, open_url},
      {"reveal_item", Mode::Blocking, {{"path", A::String, false, check_path}}, reject, reveal_item},
      {"dialog_message",
       Mode::Blocking,
       {{"text", A::String, false, check_message}, {"title", A::String, true, check_title},
        {"level", A::String, true, check_level}, {"button", A::String, true, check_label}},
       reject,
       dialog_message},
      {"dialog_open",
       Mode::Blocking,
       {{"title", A::String, true, check_title}, {"directory", A::Bool, true}, {"multiple", A::Bool, true},
        {"filters", A::Array, true, check_filters}, {"folder", A::String, true, check_absolute}},
       reject,
       dialog_open},
      {"dialog_save",
       Mode::Blocking,
       {{"title", A::String, true, check_title}, {"filters", A::Array, true, check_filters},
        {"folder", A::String, true, check_absolute}, {"name", A::String, true, check_file_name}},
       reject,
       dialog_save},
      {"window_title", Mode::Sync, {kWindowArg}, nullptr,
       on_window([](Window& w, const Args&) -> Result<OJson> { return OJson(w.title()); })},
      {"window_set_title", Mode::Sync, {{"title", A::String, false, check_title}, kWindowArg}, nullptr,
       on_window([](Window& w, const Args& args) -> Result<OJson> {
         w.set_title(args.string("title"));
         return OJson(nullptr);
       })},
      {"window_inner_size", Mode::Sync, {kWindowArg}, nullptr,
       on_window([](Window& w, const Args&) -> Result<OJson> { return size_record(w.inner_size()); })},
      {"window_set_inner_size", Mode::Sync,
       {{"width", A::Number, false, check_side}, {"height", A::Number, false, check_side}, kWindowArg}, nullptr,
       on_window([](Window& w, const Args& args) -> Result<OJson> {
         return done(w.set_inner_size({static_cast<int>(args.number("width")), static_cast<int>(args.number("height"))}));
       })},
      {"window_state", Mode::Sync, {kWindowArg}, nullptr,
       on_window([](Window& w, const Args&) -> Result<OJson> {
         const Window::State s = w.state();
         return OJson{{"minimized", s.minimized}, {"maximized", s.maximized}, {"fullscreen", s.fullscreen}};
       })},
      {"window_minimize", Mode::Sync, {kWindowArg}, nullptr,
       on_window([](Window& w, const Args&) -> Result<OJson> {
         w.minimize();
         return OJson(nullptr);
       })},
      {"window_set_maximized", Mode::Sync, {{"maximized", A::Bool}, kWindowArg}, nullptr,
       on_window([](Window& w, const Args& args) -> Result<OJson> {
         w.set_maximized(args.boolean("maximized"));
         return OJson(nullptr);
       })},
      {"window_set_fullscreen", Mode::Sync, {{"fullscreen", A::Bool}, kWindowArg}, nullptr,
       on_window([](Window& w, const Args& args) -> Result<OJson> {
         w.set_fullscreen(args.boolean("fullscreen"));
         return OJson(nullptr);
       })},
      {"window_close", Mode::Sync, {kWindowArg}, nullptr,
       on_window([](Window& w, const Args&) -> Result<OJson> {
         w.close();
         return OJson(nullptr);
       })},
  };
}

}  // namespace

const Dispatcher& page_operations() {
  static const Dispatcher dispatcher(rows());
  return dispatcher;
}

std::string operation_not_granted(std::string_view name) { return format_message(kNotGranted, name); }

}  // namespace arvelle
