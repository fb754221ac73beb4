// Commands of the application core that the settings page uses for the AI
// provider key, and the opener of outside URLs.
#include <algorithm>
#include <cctype>

#include "core/command_tables.hpp"
#include "core/keychain.hpp"
#include "core/stderr_line.hpp"
#include "core/text.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kEntryErrorLine = "Keychain entry error: {}";
constexpr std::string_view kReadErrorLine = "Keychain read error: {}";
constexpr std::string_view kJoinErrorLine = "Keychain task join error: {}";
constexpr std::string_view kWriteError = "Keychain error: {}";
constexpr std::string_view kDeleteError = "Keychain delete error: {}";
constexpr std::string_view kJoinError = "Keychain task join error: {}";
constexpr std::string_view kNoOpener = "No opener is available";
constexpr std::string_view kSchemeRefused = "Refusing to open a URL that is not http, https, mailto or tel: {}";
constexpr std::string_view kControlRefused = "Refusing to open a URL that holds control characters";

Result<OJson> get_api_key_from_keychain(App& app, const Args&) {
  auto entry = KeychainEntry::open(app, kAiProviderKeyAccount);
  if (!entry) {
    stderr_line(format_message(kEntryErrorLine, entry.error()));
    return OJson("");
  }
  auto key = entry->get_password();
  if (key) return OJson(*key);
  if (!key.error().no_entry) stderr_line(format_message(kReadErrorLine, key.error().text));
  return OJson("");
}

Result<OJson> save_api_key_to_keychain(App& app, const Args& args) {
  const std::string& key = args.string("key");
  auto entry = KeychainEntry::open(app, kAiProviderKeyAccount);
  if (!entry) return fail(format_message(kWriteError, entry.error()));
  if (key.empty()) {
    auto removed = entry->delete_password();
    if (!removed && !removed.error().no_entry) return fail(format_message(kDeleteError, removed.error().text));
    return OJson(nullptr);
  }
  auto stored = entry->set_password(key);
  if (!stored) return fail(format_message(kWriteError, stored.error().text));
  return OJson(nullptr);
}

// The page's own grant to the opener covers these four schemes; the command
// keeps to the same set, so a page cannot hand the desktop a file path or a
// scheme that starts some other program.
bool has_allowed_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

Result<OJson> open_external_url(App& app, const Args& args) {
  const std::string& url = args.string("url");
  // The opener would hand on a text cut at a NUL, and a line break may
  // start a second address after the allowed one.
  if (has_control_character(url)) return fail(std::string(kControlRefused));
  if (!has_allowed_scheme(url)) return fail(format_message(kSchemeRefused, url));
  Opener* opener = app.state<Opener>();
  if (!opener) return fail(std::string(kNoOpener));
  if (auto opened = opener->open(url); !opened) return fail(opened.error());
  return OJson(nullptr);
}

}  // namespace

CommandTable keychain_commands() {
  return {
      {"get_api_key_from_keychain", Mode::Blocking, {}, join::answer_and_log(OJson(""), std::string(kJoinErrorLine)),
       get_api_key_from_keychain},
      {"save_api_key_to_keychain", Mode::Blocking, {{"key", ArgKind::String}}, join::reject(std::string(kJoinError)),
       save_api_key_to_keychain},
      {"open_external_url", Mode::Async, {{"url", ArgKind::String}}, nullptr, open_external_url},
  };
}

}  // namespace arvelle
