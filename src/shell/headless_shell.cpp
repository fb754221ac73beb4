// The headless bridge: the same start-up and dispatch as the window, driven
// by newline-delimited JSON.
//
//   stdin:  {"id": 1, "cmd": "get_app_settings", "args": {...}}
//           {"menu": "quit"}
//           {"dialogAnswer": {"id": 3, "paths": ["/a"] | null}}
//   stdout: {"id": 1, "ok": <result>} or {"id": 1, "error": "<message>"}
//           {"event": "<name>", "payload": {...}}
//           {"dialog": {"id": 3, "kind": "folder"|"files", ...}}
//
// Nothing else is written to stdout. Mode S commands run one at a time on
// the main thread in arrival order; the others run concurrently. End of
// input stands for closing the window: every running command is answered,
// then the process exits 0 without touching the registries.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "core/app.hpp"
#include "shell/facilities.hpp"
#include "shell/shells.hpp"
#include "shell/xdg_paths.hpp"

namespace arvelle {
namespace {

class HeadlessShell;

// Pickers are put to the bridge's client, which answers with the paths.
class HeadlessDialogs : public Dialogs {
 public:
  explicit HeadlessDialogs(HeadlessShell& shell) : shell_(shell) {}
  std::optional<std::vector<std::string>> show(const DialogRequest& request) override;
  void answer(long id, std::optional<std::vector<std::string>> paths);
  void cancel_all();

 private:
  HeadlessShell& shell_;
  std::mutex mutex_;
  long next_id_ = 1;
  bool closed_ = false;
  std::map<long, std::promise<std::optional<std::vector<std::string>>>> pending_;
};

class HeadlessShell : public Shell {
 public:
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(task));
    }
    queue_ready_.notify_one();
  }

  Window* window(std::string_view) override { return nullptr; }

  [[noreturn]] void exit(int code) override {
    // Taking the output lock first keeps a half-written line off stdout.
    out_mutex_.lock();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }

  void emit(std::string_view name, const OJson& payload) override {
    OJson line = OJson::object();
    line["event"] = name;
    line["payload"] = payload;
    write_line(line);
  }

  // Serialised straight onto stdout: a large answer is never held as text.
  void write_line(const OJson& line) {
    std::lock_guard lock(out_mutex_);
    write_json(stdout, line);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  int run(const StartupConfig& config) {
    XdgPaths paths;
    App app(*this, paths);
    app_ = &app;
    config.register_state(app);
    register_common_facilities(app);
    auto dialogs = std::make_shared<HeadlessDialogs>(*this);
    dialogs_ = dialogs.get();
    app.manage<Dialogs>(dialogs);

    if (auto ok = config.setup_hook(app); !ok) {
      std::cerr << "arvelle: start-up failed: " << ok.error() << std::endl;
      return 1;
    }

    std::thread([this, &config] { read_input(config); }).detach();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(queue_mutex_);
        queue_ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

 private:
  void reply(const Json& id, Result<OJson> result) {
    OJson line = OJson::object();
    line["id"] = id;
    if (result)
      line["ok"] = std::move(*result);
    else
      line["error"] = result.error();
    write_line(line);
  }

  void finished_one() {
    if (in_flight_.fetch_sub(1) == 1 && input_closed_.load()) post([this] { exit(0); });
  }

  void handle_line(const std::string& text, const StartupConfig& config) {
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      reply(nullptr, fail(msg.is_discarded() ? "the line is not valid JSON" : "the line is not a JSON object"));
      return;
    }
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    if (auto answer = msg.find("dialogAnswer"); answer != msg.end()) {
      if (answer->is_object() && (*answer)["id"].is_number_integer()) {
        std::optional<std::vector<std::string>> paths;
        const Json& p = (*answer)["paths"];
        if (p.is_array()) {
          paths.emplace();
          for (const auto& e : p)
            if (e.is_string()) paths->push_back(e.get<std::string>());
        }
        dialogs_->answer((*answer)["id"].get<long>(), std::move(paths));
      }
      return;
    }
    if (auto menu = msg.find("menu"); menu != msg.end() && menu->is_string()) {
      post([this, &config, item = menu->get<std::string>()] { config.menu_handler(*app_, item); });
      return;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
      reply(id, fail("the line has no string `cmd`"));
      return;
    }
    std::string name = cmd->get<std::string>();
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    // An unknown name is answered "not found" whatever its arguments are:
    // they are looked at only for a command that exists.
    if (!args.is_object() && config.dispatcher->knows(name)) {
      reply(id, fail("`args` must be a JSON object"));
      return;
    }
    in_flight_.fetch_add(1);
    post([this, &config, id, name = std::move(name), args = std::move(args)]() mutable {
      auto respond = [this, id](Result<OJson> result) {
        reply(id, std::move(result));
        finished_one();
      };
      if (!config.dispatcher->dispatch(*app_, name, std::move(args), respond))
        respond(fail(Dispatcher::not_found_message(name)));
    });
  }

  void read_input(const StartupConfig& config) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      handle_line(line, config);
    }
    dialogs_->cancel_all();
    post([this] {
      input_closed_.store(true);
      if (in_flight_.load() == 0) exit(0);
    });
  }

  App* app_ = nullptr;
  HeadlessDialogs* dialogs_ = nullptr;
  std::mutex out_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;
  std::atomic<long> in_flight_{0};
  std::atomic<bool> input_closed_{false};

  friend class HeadlessDialogs;
};

std::optional<std::vector<std::string>> HeadlessDialogs::show(const DialogRequest& request) {
  std::future<std::optional<std::vector<std::string>>> answer;
  long id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    id = next_id_++;
    answer = pending_[id].get_future();
  }
  OJson filters = OJson::array();
  for (const auto& f : request.filters) filters.push_back(OJson{{"name", f.name}, {"extensions", f.extensions}});
  OJson dialog = OJson::object();
  dialog["id"] = id;
  dialog["kind"] = request.kind == DialogRequest::Kind::Folder ? "folder" : "files";
  dialog["title"] = request.title;
  dialog["filters"] = filters;
  dialog["start"] = request.start ? OJson(*request.start) : OJson(nullptr);
  shell_.write_line(OJson{{"dialog", dialog}});
  return answer.get();
}

void HeadlessDialogs::answer(long id, std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second.set_value(std::move(paths));
  pending_.erase(it);
}

void HeadlessDialogs::cancel_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, promise] : pending_) promise.set_value(std::nullopt);
  pending_.clear();
}

}  // namespace

int run_headless_shell(const StartupConfig& config) {
  // A client that goes away must not kill the process mid-answer.
  ::signal(SIGPIPE, SIG_IGN);
  static HeadlessShell* shell = new HeadlessShell();  // outlives the detached threads
  return shell->run(config);
}

}  // namespace arvelle
