#include "shell/gtk_window_shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "core/menu.hpp"
#include "core/registries.hpp"
#include "shell/facilities.hpp"
#include "shell/gtk_dialogs.hpp"
#include "shell/gtk_main_thread.hpp"
#include "shell/gtk_menu.hpp"
#include "shell/shells.hpp"
#include "shell/termination_signals.hpp"
#include "shell/webkit_page_files.hpp"

extern "C" GResource* arvelle_icons_get_resource(void);
extern "C" void arvelle_icons_register_resource(void);

namespace arvelle {
namespace {

// Start-up milestones, shown with G_MESSAGES_DEBUG=arvelle (or =all).
void trace(const char* milestone) { g_log("arvelle", G_LOG_LEVEL_DEBUG, "%s", milestone); }

// The application's icon in the sizes drawn at build time, compiled in.
GList* application_icons() {
  static std::once_flag registered;
  std::call_once(registered, arvelle_icons_register_resource);
  GList* icons = nullptr;
  for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    const std::string path = std::string("/com/tandrel/arvelle/icons/") + name;
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) icons = g_list_append(icons, icon);
  }
  return icons;
}

}  // namespace

GtkWindowShell::GtkWindowShell(const StartupConfig& config, PageSource page)
    : config_(config), page_(std::move(page)) {
  mark_main_thread();
}

Status GtkWindowShell::start() {
  app_ = std::make_unique<App>(*this, paths_);
  App& app = *app_;
  config_.register_state(app);
  register_common_facilities(app);
  // The page's web process reads the files the page reads whole; without
  // its reader the application does not start.
  auto reader_folder = page_reader_folder(paths_);
  if (!reader_folder) return fail(reader_folder.error());

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  app.manage<Dialogs>(std::make_shared<GtkDialogs>(*this, window_));

  gtk_window_set_title(window_, window_config_.title);
  GList* icons = application_icons();
  gtk_window_set_icon_list(window_, icons);
  g_list_free_full(icons, g_object_unref);
  watch_closing();
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  bridge_ = std::make_unique<WebkitBridge>(app, *config_.dispatcher);
  view_ = create_page_view(page_, paths_, *bridge_, *reader_folder);
  app.manage<PageFiles>(std::make_shared<WebkitPageFiles>(*this, view_));
  page_window_ = std::make_unique<WebkitWindow>(window_, view_, [this] { close_application(); });
  gtk_widget_set_size_request(GTK_WIDGET(view_), window_config_.min_width, window_config_.min_height);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  watch_page_load();

  if (auto ok = config_.setup_hook(app); !ok) return ok;

  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accelerators);
  auto bar = build_menu_bar(application_menu(), accelerators, view_, [this](const std::string& id) {
    config_.menu_handler(*app_, id);
  });
  if (!bar) return fail(bar.error());
  menu_bar_ = *bar;
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);

  // The configured size is the page's; the menu bar comes on top of it.
  gtk_widget_show_all(box_);
  int menu_min = 0, menu_natural = 0;
  gtk_widget_get_preferred_height(menu_bar_, &menu_min, &menu_natural);
  gtk_window_set_default_size(window_, window_config_.width, window_config_.height + menu_natural);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  trace("window shown");
  return {};
}

void GtkWindowShell::close_application() { quit_application(*app_); }

// Closing the window, however it is asked for, ends the application as
// Quit does, which ends the registered runs too; so do SIGTERM, SIGINT and
// SIGHUP.
void GtkWindowShell::watch_closing() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkWindowShell*>(self)->close_application();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkWindowShell*>(self)->close_application();
                   }),
                   this);
  // While a modal dialog is open GTK drops the window manager's close
  // request for the window before any handler sees it, so it is taken from
  // the event queue first.
  gdk_event_handler_set(
      [](GdkEvent* event, gpointer self) {
        auto* shell = static_cast<GtkWindowShell*>(self);
        if (event->type == GDK_DELETE && shell->window_ &&
            event->any.window == gtk_widget_get_window(GTK_WIDGET(shell->window_)))
          shell->close_application();
        gtk_main_do_event(event);
      },
      this, nullptr);
  on_termination_signal([this] { post([this] { close_application(); }); });
}

// Work left for after the page's load runs when the load has finished
// (a failed load finishes too), when the page's process is gone, or after a
// few seconds at the latest: a page that never finishes loading cannot hold
// it back for good.
void GtkWindowShell::watch_page_load() {
  // The bridge takes every page message and ends the signal's emission, so
  // the first one is seen by an emission hook, which runs before it.
  g_signal_add_emission_hook(
      g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer self) -> gboolean {
        auto* shell = static_cast<GtkWindowShell*>(self);
        if (g_value_get_object(&params[0]) != webkit_web_view_get_user_content_manager(shell->view_)) return TRUE;
        trace("page's first message");
        return FALSE;
      },
      this, nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkWindowShell*>(self)->page_loaded();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<GtkWindowShell*>(self)->page_loaded();
                   }),
                   this);
  load_deadline_ = g_timeout_add_seconds(
      kPageLoadDeadlineSeconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWindowShell*>(data);
        self->load_deadline_ = 0;
        self->page_loaded();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWindowShell::page_loaded() {
  if (std::exchange(page_loaded_, true)) return;
  trace("page loaded");
  if (load_deadline_) g_source_remove(std::exchange(load_deadline_, 0));
  auto tasks = std::move(after_load_);
  after_load_.clear();
  for (auto& task : tasks) task();
}

void GtkWindowShell::after_page_loaded(std::function<void()> task) {
  if (page_loaded_)
    task();
  else
    after_load_.push_back(std::move(task));
}

int GtkWindowShell::run() {
  gtk_main();
  return 0;
}

void GtkWindowShell::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (schedule) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<GtkWindowShell*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void GtkWindowShell::drain() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue_mutex_);
    tasks.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& task : tasks) task();
}

Window* GtkWindowShell::window(std::string_view label) {
  if (label != window_config_.label || !page_window_) return nullptr;
  return page_window_.get();
}

void GtkWindowShell::exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void GtkWindowShell::emit(std::string_view name, const OJson& payload) {
  post([this, name = std::string(name), payload] { bridge_->deliver_event(name, payload); });
}

int run_window_shell(const StartupConfig& config) {
  g_set_prgname(kAppIdentifier);
  g_set_application_name("Arvelle");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << kNoDisplayMessage << std::endl;
    return 1;
  }
  // The window's class is the identifier as it stands, which the desktop
  // entry names as its StartupWMClass (GTK would capitalise it).
  gdk_set_program_class(kAppIdentifier);
  static GtkWindowShell* shell = new GtkWindowShell(config);  // outlives the worker threads
  if (auto ok = shell->start(); !ok) {
    std::cerr << "arvelle: start-up failed: " << ok.error() << std::endl;
    return 1;
  }
  return shell->run();
}

}  // namespace arvelle
