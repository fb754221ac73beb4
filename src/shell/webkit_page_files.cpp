/*
 * Hands an open file descriptor to the page's web process and waits for the page to accept it.
 * hand_over posts the work to the shell's thread. There the view is checked to be on the page
 * origin, the descriptor goes into an fd list with a fresh random handle and the size, and the
 * message is sent. on_reply settles a promise shared with the waiting caller, who waits at most
 * kTakeAtMost. page_reader_folder finds the reader's extension folder.
 */
#include "shell/webkit_page_files.hpp"

#include <gio/gunixfdlist.h>

#include <future>
#include <memory>

#include <webkit2/webkit2.h>

#include "core/random_text.hpp"
#include "shell/page_reader_protocol.hpp"
#include "shell/webkit_page.hpp"

namespace arvelle {
namespace {

constexpr const char* kNotTaken = "the page did not take the file in time";

using Taken = std::promise<Result<std::string>>;

void on_reply(GObject* view, GAsyncResult* result, gpointer data) {
  // The heap shared_ptr made at send time is taken over here, so it is freed on every return; the
  // shared promise stays valid even after hand_over has timed out and returned.
  std::unique_ptr<std::shared_ptr<Taken>> taken(static_cast<std::shared_ptr<Taken>*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!reply) {
    (*taken)->set_value(fail(std::string("the page could not take the file: ") + (error ? error->message : "")));
    g_clear_error(&error);
    return;
  }
  GVariant* said = webkit_user_message_get_parameters(reply);
  // An empty string means the file was taken, a non-empty one is the page's refusal, and anything
  // that is not a string counts as a malformed answer.
  const char* refusal = said && g_variant_is_of_type(said, G_VARIANT_TYPE_STRING) ? g_variant_get_string(said, nullptr)
                                                                                  : "the page's answer is malformed";
  (*taken)->set_value(*refusal ? Result<std::string>(fail(refusal)) : Result<std::string>(std::string()));
  g_object_unref(reply);
}

}  // namespace

Result<std::filesystem::path> page_reader_folder(const PathResolver& paths) {
  auto resources = paths.resource_dir();
  if (!resources) return fail(resources.error());
  const std::filesystem::path folder = *resources / kWebExtensionFolder;
  std::error_code ec;
  // The error_code overload keeps a filesystem failure from throwing; it counts as the file being
  // absent.
  if (!std::filesystem::is_regular_file(folder / kWebExtensionFile, ec))
    return fail("The page's file reader cannot be found: " + (folder / kWebExtensionFile).lexically_normal().string() +
                " does not exist");
  return folder;
}

Result<std::string> WebkitPageFiles::hand_over(Fd file, uint64_t size) {
  auto taken = std::make_shared<Taken>();
  auto answer = taken->get_future();
  // The page learns the handle with the descriptor, and the caller receives it only after the page
  // accepts.
  const std::string handle = random_hex();
  auto owned = std::make_shared<Fd>(std::move(file));
  shell_.post([view = view_, taken, owned = std::move(owned), handle, size]() mutable {
    const char* uri = webkit_web_view_get_uri(view);
    // The origin is checked on the shell's thread when the work runs, so a view that has navigated
    // away is refused with kNotThePage.
    if (!uri || !is_page_uri(uri)) return taken->set_value(fail(kNotThePage));
    GUnixFDList* fds = g_unix_fd_list_new();
    GError* error = nullptr;
    // The list holds a copy; the backend's own goes at once.
    const bool appended = g_unix_fd_list_append(fds, owned->get(), &error) >= 0;
    // The backend's descriptor is closed right after the append, whether or not it succeeded.
    owned.reset();
    if (!appended) {
      taken->set_value(fail(std::string("the file could not be handed over: ") + error->message));
      g_error_free(error);
      g_object_unref(fds);
      return;
    }
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        kReadHandOverMessage, g_variant_new(kReadHandOverFormat, handle.c_str(), static_cast<guint64>(size)), fds);
    g_object_unref(fds);
    webkit_web_view_send_message_to_page(view, message, nullptr, on_reply, new std::shared_ptr<Taken>(taken));
  });
  // After a timeout, a late reply still settles the promise, which nobody reads.
  if (answer.wait_for(kTakeAtMost) != std::future_status::ready) return fail(kNotTaken);
  if (auto said = answer.get(); !said) return fail(said.error());
  return handle;
}

}  // namespace arvelle
