// The command bridge between the page and the backend. The page script
// window.arvelle (ui/bridge.js) offers invoke(cmd, args), listen(event,
// handler) and the platform operations granted to the page
// (page_operations.hpp).
//
// Only the top frame of the page's own origin can use it: the message
// handler lives in a script world that only that frame has, the page
// script, with a token drawn anew at each launch, is injected into that
// frame alone, and every message without the token is refused. A frame of
// another origin (the remote player page the policy allows, a sandboxed
// frame) has no handler to post to, token or not.
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/dispatch.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace arvelle {

inline constexpr const char* kBridgeHandler = "arvelle";
// The script world of the bridge's relay, where alone the handler exists.
inline constexpr const char* kBridgeWorld = "arvelle-bridge";

class WebkitBridge {
 public:
  WebkitBridge(App& app, const Dispatcher& dispatcher);
  WebkitBridge(const WebkitBridge&) = delete;
  WebkitBridge& operator=(const WebkitBridge&) = delete;

  // Installs the page script and the message handler. Main thread.
  void attach(WebKitWebView* view);

  // The launch's token, which every message of the page carries.
  const std::string& token() const { return token_; }

  // Hands an event to the page's listeners. Main thread.
  void deliver_event(std::string_view name, const OJson& payload);

  // One message of the page; the reply is answered exactly once, on the
  // main thread. Public for the signal handler.
  struct Reply;
  void handle(std::string_view message_json, Reply* reply);

 private:
  App& app_;
  const Dispatcher& dispatcher_;
  WebKitWebView* view_ = nullptr;
  std::string token_;
};

}  // namespace arvelle
