#include "window_floor.hpp"

#include <string>

namespace floor_page {
namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Floor</title></head>
<body><p>Floor</p>
<script>window.webkit.messageHandlers.floor.postMessage("ready");</script>
</body></html>)";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

}  // namespace

FloorWindow::FloorWindow(std::function<void()> on_first_message) : on_first_message_(std::move(on_first_message)) {
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, kScheme, serve_page, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, "floor://localhost/index.html");
  gtk_widget_show_all(window_);
}

FloorWindow::~FloorWindow() {
  gtk_widget_destroy(window_);
  g_object_unref(context_);
}

gboolean FloorWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* self = static_cast<FloorWindow*>(data);
  self->arrivals_.push_back(Clock::now());
  webkit_script_message_reply_return_value(reply, value);
  if (self->messages_++ == 0 && self->on_first_message_) self->on_first_message_();
  return TRUE;
}

}  // namespace floor_page
