#include "shell/webkit_bridge.hpp"

#include <glib.h>

#include <iostream>
#include <memory>

#include <webkit2/webkit2.h>

#include "core/json_reader.hpp"
#include "core/random_text.hpp"
#include "shell/gtk_main_thread.hpp"
#include "shell/page_operations.hpp"
#include "shell/page_reader_protocol.hpp"
#include "shell/webkit_page.hpp"

namespace arvelle {
namespace {

constexpr const char* kRefusedFrame = "The command bridge is not available to this frame";
constexpr const char* kBadMessage = "The bridge message is malformed";
constexpr const char* kTooDeep = "The bridge message nests arrays or objects too deep";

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
    // A prewritten answer goes as its own bytes, without a copy to end it
    // with NUL.
    std::string dumped;
    std::string_view text;
    if (const auto* prewritten = prewritten_text(v)) {
      text = std::string_view(reinterpret_cast<const char*>(prewritten->data()), prewritten->size());
    } else if (auto writer = take_answer_writer(v)) {
      // The page takes one string: the streamed answer is gathered whole.
      writer->write([&dumped](std::string_view piece) { dumped.append(piece); });
      text = dumped;
    } else {
      dumped = v.dump(-1, ' ', true, OJson::error_handler_t::replace);
      text = dumped;
    }
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* js = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, js);
    g_object_unref(js);
  }
  void error(const std::string& message) {
    webkit_script_message_reply_return_error_message(reply, message.c_str());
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

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* bridge = static_cast<WebkitBridge*>(data);
  auto* pending = new WebkitBridge::Reply(reply, jsc_value_get_context(message));
  // Our page script sends JSON text; anything else is no message of ours.
  if (!jsc_value_is_string(message)) {
    std::cerr << "Warning: refused a bridge message that is not text" << std::endl;
    pending->error(kBadMessage);
    delete pending;
    return TRUE;
  }
  char* json = jsc_value_to_string(message);
  bridge->handle(json ? std::string_view(json) : std::string_view(""), pending);
  g_free(json);
  return TRUE;
}

// A script of the application's top frame, in the world `world` (null:
// the page's own), from the first document on.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script = world ? webkit_user_script_new_for_world(source.c_str(), frames, start, world, allow, nullptr)
                                   : webkit_user_script_new(source.c_str(), frames, start, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebkitBridge::WebkitBridge(App& app, const Dispatcher& dispatcher)
    : app_(app), dispatcher_(dispatcher), token_(random_hex()) {}

void WebkitBridge::attach(WebKitWebView* view) {
  view_ = view;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // WebKit does not say which frame sent a message. So the handler is
  // registered in a script world of the bridge's own, which only the relay
  // script, injected into the top frame alone, ever enters: no other frame
  // has the handler at all, whatever it knows. The page reaches the relay
  // through events of its document.
  std::string script = replace_all(embedded_bridge_script(), "@TOKEN@", token_);
  script = replace_all(std::move(script), "@READER@", kReaderName);
  add_top_frame_script(content, script, nullptr);
  add_top_frame_script(content, replace_all(embedded_bridge_relay(), "@HANDLER@", kBridgeHandler), kBridgeWorld);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
}

void WebkitBridge::deliver_event(std::string_view name, const OJson& payload) {
  if (!view_) return;
  const std::string script = "window.__arvelleDeliver && window.__arvelleDeliver(" +
                             OJson(name).dump(-1, ' ', true, OJson::error_handler_t::replace) + "," +
                             payload.dump(-1, ' ', true, OJson::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebkitBridge::handle(std::string_view message_json, Reply* raw_reply) {
  ReplyPtr reply(raw_reply);
  // A message nested too deep is refused: walks over a value (copies,
  // comparisons) recurse. The reader copies long strings in bulk.
  JsonDocument read = read_json(message_json);
  if (read.status == JsonDocument::Status::TooDeep) return reply->error(kTooDeep);
  if (read.status == JsonDocument::Status::Invalid || !read.value.is_object()) {
    std::cerr << "Warning: refused a bridge message that is "
              << (read.status == JsonDocument::Status::Invalid ? "not valid JSON: " + read.error
                                                               : std::string("not a JSON object"))
              << std::endl;
    return reply->error(kBadMessage);
  }
  Json message = std::move(read.value);
  // The handler is in no frame but our top frame (attach); should that
  // frame show another origin all the same, it is refused too.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  const bool own_top_frame = uri && is_page_uri(uri);
  const Json* token = nullptr;
  if (auto t = message.find("token"); t != message.end() && t->is_string()) token = &*t;
  if (!token || token->get_ref<const std::string&>() != token_ || !own_top_frame) {
    std::cerr << "Warning: refused a bridge message "
              << (own_top_frame ? "without the launch's token" : "from outside the application's page") << std::endl;
    reply->error(kRefusedFrame);
    return;
  }
  // A command of the table, or one of the platform operations granted to
  // the page: {"kind": "invoke", "cmd", "args"} or {"kind": "op", "op", "args"}.
  const auto kind_at = message.find("kind");
  const std::string_view kind =
      kind_at != message.end() && kind_at->is_string() ? std::string_view(kind_at->get_ref<const std::string&>())
                                                        : std::string_view();
  const bool invoke = kind == "invoke";
  const char* name_key = invoke ? "cmd" : kind == "op" ? "op" : nullptr;
  const auto name_at = name_key ? message.find(name_key) : message.end();
  if (name_at == message.end() || !name_at->is_string()) return reply->error(kBadMessage);
  const std::string name = std::move(name_at->get_ref<std::string&>());
  Json args = Json::object();
  if (auto a = message.find("args"); a != message.end() && !a->is_null()) args = std::move(*a);
  if (!args.is_object()) return reply->error("`args` must be a JSON object");
  Shell& shell = app_.shell();
  // Called once. From a worker, the reply goes along with the answer, so
  // that the main thread holds the last reference and lets it go there.
  Responder respond = [&shell, reply](Result<OJson> result) mutable {
    if (!reply) return;  // answered already
    if (on_main_thread())
      reply->result(result);
    else
      answer_later(shell, std::move(reply), [result = std::move(result)](Reply& r) { r.result(result); });
  };
  if (invoke) {
    if (!dispatcher_.dispatch(app_, name, std::move(args), std::move(respond)))
      reply->error(Dispatcher::not_found_message(name));
    return;
  }
  if (!page_operations().dispatch(app_, name, std::move(args), std::move(respond)))
    reply->error(operation_not_granted(name));
}

}  // namespace arvelle
