/*
 * Serves the page's bundled files over the page scheme with the content-security policy, and
 * builds the web view that shows them. create_page_view first extends the environment for media,
 * then makes a web context with the page and asset schemes marked secure and local, builds the
 * view, attaches the bridge and connects three signals before the first load. Navigation is held
 * in three layers: decide-policy refuses new windows and foreign navigations,
 * resource-load-started stops a foreign top-frame document, and load-changed reloads the start
 * page if one commits anyway. The PageSource's address is handed to the scheme handler and to
 * decide-policy without a destroy notify, so it must outlive the view.
 */
#include "shell/webkit_page.hpp"

#include <webkit2/webkit2.h>

#include <mutex>
#include <string>

#include "core/platform.hpp"
#include "shell/webkit_asset_scheme.hpp"
#include "shell/webkit_bridge.hpp"
#include "shell/webkit_scopes.hpp"

extern "C" GResource* arvelle_ui_get_resource(void);
extern "C" void arvelle_ui_register_resource(void);

namespace arvelle {
namespace {

constexpr const char* kResourcePrefix = "/com/tandrel/arvelle/ui/";
constexpr const char* kBridgeScript = "/com/tandrel/arvelle/bridge/bridge.js";
constexpr const char* kBridgeRelay = "/com/tandrel/arvelle/bridge/bridge_world.js";

// One file of the bundle compiled from ui/.
std::optional<std::string> bundled(const std::string& name) {
  // call_once registers the bundle exactly once, even when several threads ask at the same time,
  // and always before the first lookup.
  static std::once_flag registered;
  std::call_once(registered, arvelle_ui_register_resource);
  // A name absent from the bundle yields null, and the lookup error is ignored, so it becomes
  // nullopt; otherwise the bytes are copied into a string and the GBytes released.
  GBytes* bytes = g_resource_lookup_data(arvelle_ui_get_resource(), name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

std::string https(std::string_view host) { return "https://" + std::string(host); }

// The page's own files.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const PageSource*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = kStartPage;
  std::optional<std::string> bytes = page->file(path);
  const bool found = bytes.has_value();
  // The body lives on the heap so the GBytes can borrow its buffer without a copy; the free
  // function deletes it when the bytes are released.
  auto* body = new std::string(found ? std::move(*bytes) : std::string("Not found"));
  GBytes* gbytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  g_bytes_unref(gbytes);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(
      response, found ? content_type_for(path).append("; charset=utf-8").c_str() : "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy goes out with 404 answers as well as with files.
  soup_message_headers_append(headers, "Content-Security-Policy", page->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

bool starts_with_origin(std::string_view uri, std::string_view origin) {
  return uri.substr(0, origin.size()) == origin && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto* page = static_cast<const PageSource*>(data);
  // New-window requests are always refused, beside the setting that keeps scripts from opening
  // windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types, such as responses, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  bool allowed = is_page_uri(target) || target.substr(0, 6) == "about:";
  // Frames may show the origins the policy names; the top frame is held to
  // the page's own origin in on_load_changed.
  for (const auto& origin : page->frame_origins) allowed = allowed || starts_with_origin(target, origin);
  // FALSE lets the default decision go ahead; TRUE after ignore marks the request as handled and
  // refused.
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The navigation policy cannot tell the top frame from a frame, so the
// top frame is watched here: when its own document starts loading from
// another origin, that load is stopped before anything of it is shown.
// Should one commit all the same, the start page is loaded again.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  // Only the top frame's own document is judged; subresources and frames pass here.
  if (resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_web_resource_get_uri(resource);
  if (!uri || is_page_uri(uri)) return;
  webkit_web_view_stop_loading(view);
}

// Adds `item` to the list in the environment variable `name` (items
// parted by `separator`) unless it is there already.
void add_to_environment_list(const char* name, const std::string& item, char separator) {
  const char* named = g_getenv(name);
  std::string list = named ? named : "";
  // Each item between separators is compared exactly, including empty ones; from <= size makes
  // sure the last item is checked too. For list "a,b" and item "b", the range [0,1) holds "a" and
  // the range [2,3) holds "b", so the function returns.
  for (size_t from = 0, end; from <= list.size(); from = end + 1) {
    end = list.find(separator, from);
    if (end == std::string::npos) end = list.size();
    if (list.compare(from, end - from, item) == 0) return;
  }
  // A separator goes only between items: an empty list becomes the item alone.
  list += list.empty() ? item : std::string(1, separator) + item;
  g_setenv(name, list.c_str(), TRUE);
}

// The web processes started from here let their media player take asset
// addresses, which the page's media source reads (see serve_asset_media):
// GStreamer finds the source among the plugins of the reader's folder.
void allow_asset_media(const std::filesystem::path& reader_folder) {
  // These must be set before the web context exists, since the web processes started afterwards
  // inherit the environment.
  add_to_environment_list(kMediaProtocolsVariable, kAssetScheme, ',');
  add_to_environment_list("GST_PLUGIN_PATH", reader_folder.string(), ':');
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  // Only a committed load off the page origin is acted on; a null URI is ignored.
  if (event != WEBKIT_LOAD_COMMITTED || !uri || is_page_uri(uri)) return;
  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + kStartPage).c_str());
}

}  // namespace

// The frame source is only the web host, the same origin embedded_page allows frames to navigate
// to.
std::string content_security_policy() {
  const std::string web_host = https(kWebHost);
  return "default-src 'self'; "
         "img-src 'self' data: asset: " + https("asset.localhost") + " " + https("*.ytimg.com") + " " +
         https("yt3.ggpht.com") + "; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' " + https("fonts.googleapis.com") + "; "
         "font-src 'self' " + https("fonts.gstatic.com") + "; "
         "connect-src 'self' " + https("generativelanguage.googleapis.com") + " " + https("oauth2.googleapis.com") +
         " " + https("www.googleapis.com") + " " + web_host + "; "
         "frame-src " + web_host + "; "
         "media-src 'self' blob: http://asset.localhost asset:";
}

PageSource embedded_page() {
  PageSource page;
  page.file = [](std::string_view path) -> std::optional<std::string> {
    // Any ".." in the path is refused, so no name can climb out of the resource prefix; this also
    // refuses a name such as "a..b".
    if (path.find("..") != std::string_view::npos) return std::nullopt;
    return bundled(kResourcePrefix + std::string(path));
  };
  page.csp = content_security_policy();
  page.frame_origins = {https(kWebHost)};
  return page;
}

// A missing resource gives an empty script.
std::string embedded_bridge_script() { return bundled(kBridgeScript).value_or(""); }
std::string embedded_bridge_relay() { return bundled(kBridgeRelay).value_or(""); }

bool is_page_uri(std::string_view uri) { return starts_with_origin(uri, kPageOrigin); }

WebKitWebView* create_page_view(const PageSource& page, const PathResolver& paths, WebkitBridge& bridge,
                                const std::filesystem::path& reader_folder) {
  // Runs before the context is made, so its processes see the media variables.
  allow_asset_media(reader_folder);
  WebKitWebContext* context = webkit_web_context_new();
  // The page's file reader is loaded from this folder into the web process.
  webkit_web_context_set_web_extensions_directory(context, reader_folder.c_str());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are local: the page may show assets, while a frame from
  // the web (which is not local) may not reach the user's files.
  for (const char* scheme : {kPageScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_local(security, scheme);
  }
  // The handler receives a raw pointer to the page, with no destroy notify.
  webkit_web_context_register_uri_scheme(context, kPageScheme, on_page_request, const_cast<PageSource*>(&page),
                                         nullptr);
  register_asset_scheme(context, paths);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The local reference is dropped once the view has been built with the content manager.
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The bridge and the handlers are attached before the first load, so the start page is already
  // under the navigation rules.
  bridge.attach(view);
  serve_asset_media(view, paths);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<PageSource*>(&page));
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + kStartPage).c_str());
  return view;
}

}  // namespace arvelle
