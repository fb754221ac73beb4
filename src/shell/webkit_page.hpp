// The page of the window: our own files served by the arvelle:// scheme
// under the content-security policy, the web view that shows them, and the
// rule that keeps the top frame on that origin.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace arvelle {

class PathResolver;
class WebkitBridge;

inline constexpr const char* kPageScheme = "arvelle";
inline constexpr const char* kPageOrigin = "arvelle://localhost";
inline constexpr const char* kStartPage = "index.html";
// The product's web host: release manifests and the embedded player page.
inline constexpr const char* kWebHost = "arvelle.tandrel.com";

// The policy of the page, sent with every file of the page scheme.
std::string content_security_policy();

struct PageSource {
  // The bytes of one page file by its path below the origin ("index.html").
  std::function<std::optional<std::string>(std::string_view path)> file;
  std::string csp;
  // Origins a frame of the page may show ("https://host").
  std::vector<std::string> frame_origins;
};

// The files of ui/, compiled into the executable.
PageSource embedded_page();

// The bridge's page script (ui/bridge.js), compiled into the executable
// beside the page but not one of its files.
std::string embedded_bridge_script();
// Its relay to the message handler (ui/bridge_world.js), for the bridge's
// own script world.
std::string embedded_bridge_relay();

// True when `uri` lies on the page's own origin.
bool is_page_uri(std::string_view uri);

// A web view with the page and asset schemes, the bridge, the page's file
// reader (loaded from `reader_folder` into the page's web process, see
// page_reader_protocol.hpp), the developer tools, and navigation of the top
// frame held to the page's origin. Starts loading the start page at once.
WebKitWebView* create_page_view(const PageSource& page, const PathResolver& paths, WebkitBridge& bridge,
                                const std::filesystem::path& reader_folder);

}  // namespace arvelle
