#include "shell/webkit_bridge.hpp"

#include <glib.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <random>

#include <webkit2/webkit2.h>

#include "core/blocking_pool.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "shell/gtk_main_thread.hpp"
#include "shell/webkit_page.hpp"
#include "shell/webkit_scopes.hpp"

#ifndef ARVELLE_VERSION
#define ARVELLE_VERSION "0.1.0"
#endif

namespace arvelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefusedFrame = "The command bridge is not available to this frame";
constexpr const char* kBadMessage = "The bridge message is malformed";
constexpr const char* kForbiddenPath = "forbidden path: {}";
constexpr const char* kForbiddenUrl = "URL not allowed to be opened: {}";
constexpr const char* kNoOpener = "No opener is available";

// The page script. `@TOKEN@` is replaced by the launch's token; it lives
// only in this closure, out of reach of any other frame.
constexpr const char* kBridgeScript = R"JS((() => {
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.@HANDLER@;
  // Messages go as JSON text and answers come as JSON text: a string
  // crosses between the processes far faster than an object, and records
  // keep their key order. A failure is one message string.
  const raw = (message) => handler.postMessage(JSON.stringify(Object.assign({ token }, message))).catch((error) => {
    throw error instanceof Error ? error.message : String(error);
  });
  const post = (message) => raw(message).then((text) => JSON.parse(text));
  const fromBase64 = (text) => {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };
  const listeners = new Map();
  let nextListener = 1;
  const bridge = {
    invoke: (cmd, args = {}) => post({ kind: "invoke", cmd, args }),
    listen: (event, callback) => {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      const unlisten = () => { const l = listeners.get(event); if (l) l.delete(id); };
      return Promise.resolve(unlisten);
    },
    getVersion: () => post({ kind: "version" }),
    fs: Object.freeze({
      exists: (path) => post({ kind: "fs_exists", path }),
      readFile: (path) => raw({ kind: "fs_read", path }).then(fromBase64),
    }),
    openUrl: (url) => post({ kind: "open_url", url }),
  };
  Object.defineProperty(window, "arvelle", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__arvelleDeliver", {
    value: (event, payload) => {
      const l = listeners.get(event);
      if (!l) return;
      for (const callback of [...l.values()]) {
        try { callback({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";

std::string random_token() {
  std::random_device device;
  std::string token;
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token.push_back(digits[device() % 16]);
  return token;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

void run_on_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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

}  // namespace

// A page message's promise, answered once on the main thread.
struct WebkitBridge::Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  Reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~Reply() {
    auto release = [reply = reply, context = context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // The last holder may be a worker thread; WebKit objects are let go on
    // the main thread only.
    if (on_main_thread())
      release();
    else
      run_on_main(release);
  }
  void value(const OJson& v) {
    const std::string text = v.dump(-1, ' ', true, OJson::error_handler_t::replace);
    JSCValue* js = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, js);
    g_object_unref(js);
  }
  void error(const std::string& message) {
    webkit_script_message_reply_return_error_message(reply, message.c_str());
  }
  void bytes(std::string data) {
    // Binary values do not cross to the page's process; base64 text does.
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
    JSCValue* js = jsc_value_new_string(context, text);
    g_free(text);
    webkit_script_message_reply_return_value(reply, js);
    g_object_unref(js);
  }
  void result(const Result<OJson>& r) {
    if (r)
      value(*r);
    else
      error(r.error());
  }
};

namespace {

using ReplyPtr = std::shared_ptr<WebkitBridge::Reply>;

// Answers from any thread; the reply itself is touched on the main thread
// only, and released there too. Answers take the shell's queue, as events
// do, so that the page sees a command's last progress event before its
// answer.
void answer_later(Shell& shell, ReplyPtr reply, std::function<void(WebkitBridge::Reply&)> answer) {
  shell.post([reply = std::move(reply), answer = std::move(answer)]() mutable {
    answer(*reply);
    reply.reset();
  });
}

std::vector<fs::path> readable_folders(const App& app) {
  std::vector<fs::path> folders;
  if (auto home = app.paths().home_dir()) folders.push_back(*home);
  for (auto dir : {G_USER_DIRECTORY_DOWNLOAD, G_USER_DIRECTORY_DESKTOP}) {
    if (const char* path = g_get_user_special_dir(dir)) folders.emplace_back(path);
  }
  return folders;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* bridge = static_cast<WebkitBridge*>(data);
  // Our page script sends JSON text; anything else is no message of ours.
  char* json = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  auto* pending = new WebkitBridge::Reply(reply, jsc_value_get_context(message));
  bridge->handle(json ? json : "", pending);
  g_free(json);
  return TRUE;
}

}  // namespace

WebkitBridge::WebkitBridge(App& app, const Dispatcher& dispatcher)
    : app_(app), dispatcher_(dispatcher), token_(random_token()) {}

void WebkitBridge::attach(WebKitWebView* view) {
  view_ = view;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string source =
      replace_all(replace_all(kBridgeScript, "@TOKEN@", token_), "@HANDLER@", kBridgeHandler);
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
}

void WebkitBridge::deliver_event(std::string_view name, const OJson& payload) {
  if (!view_) return;
  const std::string script = "window.__arvelleDeliver && window.__arvelleDeliver(" +
                             OJson(name).dump(-1, ' ', true, OJson::error_handler_t::replace) + "," +
                             payload.dump(-1, ' ', true, OJson::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebkitBridge::handle(const std::string& message_json, Reply* raw_reply) {
  ReplyPtr reply(raw_reply);
  const Json message = Json::parse(message_json, nullptr, false);
  const bool own_top_frame = view_ && is_page_uri(webkit_web_view_get_uri(view_) ? webkit_web_view_get_uri(view_) : "");
  if (message.is_discarded() || !message.is_object() || !message.contains("token") ||
      !message["token"].is_string() || message["token"].get<std::string>() != token_ || !own_top_frame) {
    std::cerr << "Warning: refused a bridge message from outside the application's page" << std::endl;
    reply->error(kRefusedFrame);
    return;
  }
  const std::string kind = message.value("kind", "");

  if (kind == "invoke") {
    if (!message.contains("cmd") || !message["cmd"].is_string()) return reply->error(kBadMessage);
    const std::string name = message["cmd"].get<std::string>();
    Json args = message.contains("args") && !message["args"].is_null() ? message["args"] : Json::object();
    if (!args.is_object()) return reply->error("`args` must be a JSON object");
    Shell& shell = app_.shell();
    Responder respond = [&shell, reply](Result<OJson> result) {
      if (on_main_thread())
        reply->result(result);
      else
        answer_later(shell, reply, [result = std::move(result)](Reply& r) { r.result(result); });
    };
    if (!dispatcher_.dispatch(app_, name, std::move(args), respond)) reply->error(Dispatcher::not_found_message(name));
    return;
  }
  if (kind == "version") return reply->value(OJson(ARVELLE_VERSION));

  if (kind == "fs_exists" || kind == "fs_read") {
    if (!message.contains("path") || !message["path"].is_string()) return reply->error(kBadMessage);
    const fs::path asked = message["path"].get<std::string>();
    auto folders = readable_folders(app_);
    const bool read = kind == "fs_read";
    BlockingPool::shared().submit([&shell = app_.shell(), reply, asked, folders = std::move(folders), read] {
      auto scoped = resolve_in_scope(asked, folders, false);
      if (!scoped) {
        const std::string message = format_message(kForbiddenPath, utf8_lossy(asked.native()));
        return answer_later(shell, reply, [message](Reply& r) { r.error(message); });
      }
      if (!read) {
        std::error_code ec;
        const bool exists = fs::exists(scoped->resolved, ec);
        return answer_later(shell, reply, [exists](Reply& r) { r.value(OJson(exists)); });
      }
      auto bytes = read_file_bytes(scoped->resolved);
      answer_later(shell, reply, [bytes = std::move(bytes)](Reply& r) mutable {
        if (bytes)
          r.bytes(std::move(*bytes));
        else
          r.error(bytes.error());
      });
    });
    return;
  }
  if (kind == "open_url") {
    if (!message.contains("url") || !message["url"].is_string()) return reply->error(kBadMessage);
    const std::string url = message["url"].get<std::string>();
    if (!url_may_be_opened(url)) return reply->error(format_message(kForbiddenUrl, url));
    auto opener = app_.state<Opener>();
    if (!opener) return reply->error(kNoOpener);
    BlockingPool::shared().submit([&shell = app_.shell(), reply, url, opener] {
      auto opened = opener->open(url);
      answer_later(shell, reply, [opened](Reply& r) {
        if (opened)
          r.value(OJson(nullptr));
        else
          r.error(opened.error());
      });
    });
    return;
  }
  reply->error(kBadMessage);
}

}  // namespace arvelle
