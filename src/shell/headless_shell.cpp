// The headless bridge: the same start-up and dispatch as the window, driven
// by newline-delimited JSON.
//
//   stdin:  {"id": 1, "cmd": "get_app_settings", "args": {...}}
//           {"menu": "quit"}
//           {"dialogAnswer": {"id": 3, "paths": ["/a"] | null}}
//   stdout: {"id": 1, "ok": <result>} or {"id": 1, "error": "<message>"}
//           {"event": "<name>", "payload": {...}}
//           {"dialog": {"id": 3, "kind": "folder"|"files"|..., ...}} (dialog_lines.hpp)
//
// Nothing else is written to stdout. Mode S commands run one at a time on
// the main thread in arrival order; the others run concurrently. End of
// input ends the bridge once every running command is answered (their
// children have ended with them), then the process exits 0. SIGTERM and
// SIGINT end it as Quit does: open dialogs cancelled, registered runs
// killed, exit 0.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <initializer_list>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "core/app.hpp"
#include "core/json_reader.hpp"
#include "core/registries.hpp"
#include "core/stderr_line.hpp"
#include "shell/dialog_lines.hpp"
#include "shell/facilities.hpp"
#include "shell/line_reader.hpp"
#include "shell/shells.hpp"
#include "shell/termination_signals.hpp"
#include "shell/xdg_paths.hpp"

namespace arvelle {
namespace {

class HeadlessShell;

// Far beyond any real argument; a longer line is refused as it arrives.
constexpr std::size_t kMaxLineBytes = std::size_t{512} << 20;

// An answer past this size leaves the memory that made it (the result, the
// command's own buffers) free but held by the allocator, which gives back
// only what lies at the top of its heaps: it is handed back to the system
// once the answer has gone, so that the process returns near its idle
// size. Smaller answers leave too little to be worth the walk.
constexpr std::size_t kReleaseAfterAnswerBytes = std::size_t{4} << 20;

// Dialogs are put to the bridge's client, which answers with the paths.
class HeadlessDialogs : public Dialogs {
 public:
  explicit HeadlessDialogs(HeadlessShell& shell) : shell_(shell) {}
  std::optional<std::vector<std::string>> show(const DialogRequest& request) override;
  // Gives the dialog of this id the paths of the answer (null when it has
  // none); why not when no such dialog waits or the answer does not fit it,
  // which leaves the dialog open.
  Status answer(const Json& id, Json* paths);
  void cancel_all() override;

 private:
  HeadlessShell& shell_;
  std::mutex mutex_;
  long next_id_ = 1;
  bool closed_ = false;
  struct Pending {
    std::promise<std::optional<std::vector<std::string>>> answer;
    AnswerForm form;
  };
  std::map<long, Pending> pending_;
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
    const std::string name_text = OJson(name).dump(-1, ' ', false, OJson::error_handler_t::replace);
    const std::string payload_text = payload.dump(-1, ' ', false, OJson::error_handler_t::replace);
    write_raw({"{\"event\":", name_text, ",\"payload\":", payload_text, "}\n"});
  }

  // Serialised straight onto stdout: a large answer is never held as text.
  void write_line(const OJson& line) {
    std::lock_guard lock(out_mutex_);
    write_json(stdout, line);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // Writes the parts as one piece of output: lines of other threads never
  // come between them.
  void write_raw(std::initializer_list<std::string_view> parts) noexcept {
    std::lock_guard lock(out_mutex_);
    for (const auto part : parts) std::fwrite(part.data(), 1, part.size(), stdout);
    std::fflush(stdout);
  }

  int run(const StartupConfig& config) {
    // Every line is flushed as a whole; a large buffer lets a large answer
    // go out in few writes.
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 20);
    // And a larger pipe takes those writes in fewer wake-ups of the reader
    // (where standard output is no pipe, or the system says no, nothing
    // changes).
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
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

    on_termination_signal([this] { post([this] { quit_application(*app_); }); });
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
  // The id of a line is echoed as the very text it was sent as ("null" when
  // the line has none or it cannot be taken), so that an id that no number
  // type holds exactly comes back unchanged.
  // Gives the size of a result written; 0 for an error.
  std::size_t reply(const std::string& id_text, Result<OJson> result) noexcept {
    if (result) {
      // A result is serialised straight onto stdout as the line is
      // written: however large, it is never held a second time as text.
      // The serialiser's own buffer is fixed, so nothing here allocates
      // but a streamed answer's writer, which ends its text as valid JSON
      // whatever runs out.
      std::lock_guard lock(out_mutex_);
      std::fwrite("{\"id\":", 1, 6, stdout);
      std::fwrite(id_text.data(), 1, id_text.size(), stdout);
      std::fwrite(",\"ok\":", 1, 6, stdout);
      const std::size_t written = write_json(stdout, *result);
      std::fwrite("}\n", 1, 2, stdout);
      std::fflush(stdout);
      return written;
    }
    try {
      const std::string body = OJson(std::move(result).error()).dump(-1, ' ', false, OJson::error_handler_t::replace);
      write_parts(id_text, ",\"error\":", body);
    } catch (...) {
      // No memory for the answer: the call is still answered.
      write_parts(id_text, ",\"error\":", "\"out of memory\"");
    }
    return 0;
  }

  void reply_error(const std::string& id_text, std::string message) noexcept {
    (void)reply(id_text, fail(std::move(message)));
  }

  // Writes {"id":<id_text><key><body>} and a line feed, without building
  // the line in memory.
  void write_parts(std::string_view id_text, std::string_view key, std::string_view body) noexcept {
    write_raw({"{\"id\":", id_text, key, body, "}\n"});
  }

  void finished_one() {
    if (in_flight_.fetch_sub(1) == 1 && input_closed_.load()) post([this] { exit(0); });
  }

  // `text` points into the reader's buffer; nothing here keeps it.
  void handle_line(std::string_view text, const StartupConfig& config) {
    JsonDocument doc = read_json(text);
    if (doc.status == JsonDocument::Status::Invalid) return reply_error("null", "the line is not valid JSON");
    std::string id = "null";
    if (auto span = doc.member_span("id")) id = std::string(text.substr(span->begin, span->end - span->begin));
    if (doc.status == JsonDocument::Status::TooDeep)
      return reply_error(id, "the line nests arrays or objects deeper than " + std::to_string(kMaxJsonDepth) +
                                 " levels");
    if (!doc.value.is_object()) return reply_error(id, "the line is not a JSON object");
    auto& msg = doc.value.get_ref<Json::object_t&>();

    const auto cmd = msg.find("cmd");
    const auto menu = msg.find("menu");
    const auto answer = msg.find("dialogAnswer");
    if ((cmd != msg.end()) + (menu != msg.end()) + (answer != msg.end()) > 1)
      return reply_error(id, "the line must carry only one of `cmd`, `menu` and `dialogAnswer`");
    if (answer != msg.end()) return take_dialog_answer(id, answer->second);
    if (menu != msg.end() && menu->second.is_string()) {
      post([this, &config, item = std::move(menu->second.get_ref<std::string&>())] {
        config.menu_handler(*app_, item);
      });
      return;
    }
    if (cmd == msg.end() || !cmd->second.is_string()) return reply_error(id, "the line has no string `cmd`");
    std::string name = std::move(cmd->second.get_ref<std::string&>());
    Json args = Json::object();
    if (auto a = msg.find("args"); a != msg.end()) args = std::move(a->second);
    // An unknown name is answered "not found" whatever its arguments are:
    // they are looked at only for a command that exists.
    if (!args.is_object() && config.dispatcher->knows(name)) return reply_error(id, "`args` must be a JSON object");
    in_flight_.fetch_add(1);
    try {
      post([this, &config, id, name = std::move(name), args = std::move(args)]() mutable {
        run_call(config, id, name, std::move(args));
      });
    } catch (...) {
      reply_error(id, "out of memory");
      finished_one();
    }
  }

  // Main thread. Answers the call exactly once, whatever runs out.
  void run_call(const StartupConfig& config, const std::string& id, const std::string& name, Json args) noexcept {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto respond = [this, id, answered](Result<OJson> result) {
      if (answered->exchange(true)) return;
      // The result is gone with the statement that wrote it.
      const bool large = reply(id, std::move(result)) > kReleaseAfterAnswerBytes;
      if (large) ::malloc_trim(0);
      finished_one();
    };
    try {
      if (!config.dispatcher->dispatch(*app_, name, std::move(args), respond))
        respond(fail(Dispatcher::not_found_message(name)));
    } catch (...) {
      // What failed came before the command was handed on (no memory to
      // start it): the call is answered here, unless it was already.
      if (!answered->exchange(true)) {
        reply_error(id, "out of memory");
        finished_one();
      }
    }
  }

  void take_dialog_answer(const std::string& id, Json& answer) {
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_integer())
      return reply_error(id, "`dialogAnswer` must be an object with an integer `id`");
    auto paths = answer.find("paths");
    if (auto given = dialogs_->answer(answer["id"], paths == answer.end() ? nullptr : &*paths); !given)
      reply_error(id, given.error());
  }

  static std::size_t max_line_from_env() {
    // Settable for tests, which then need not send half a gigabyte; never
    // above the usual bound.
    const char* v = std::getenv("ARVELLE_HEADLESS_MAX_LINE");
    if (!v || !*v) return kMaxLineBytes;
    const std::string_view text(v);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= kMaxLineBytes) return n;
    stderr_line("Warning: ignoring ARVELLE_HEADLESS_MAX_LINE=" +
                OJson(text).dump(-1, ' ', false, OJson::error_handler_t::replace) + ": it must be 1 to " +
                std::to_string(kMaxLineBytes) + " bytes; lines are bounded at " + std::to_string(kMaxLineBytes) +
                " bytes");
    return kMaxLineBytes;
  }

  void read_input(const StartupConfig& config) {
    // A larger pipe lets a large argument cross in fewer wake-ups; where
    // standard input is no pipe, or the system says no, nothing changes.
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    LineReader reader(STDIN_FILENO, max_line_from_env());
    for (;;) {
      try {
        auto line = reader.next();
        if (!line) break;
        switch (line->kind) {
          case LineReader::Line::Kind::TooLong:
            reply_error("null", "the line is longer than " + std::to_string(reader.max_line()) + " bytes");
            break;
          case LineReader::Line::Kind::OutOfMemory:
            reply_error("null", "out of memory");
            break;
          case LineReader::Line::Kind::Text:
            if (line->text.find_first_not_of(" \t\r") == std::string::npos) break;
            handle_line(line->text, config);
            break;
        }
      } catch (const std::bad_alloc&) {
        // The line could not be taken; the bridge goes on with the next.
        reply_error("null", "out of memory");
      }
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
    Pending& pending = pending_[id];
    pending.form = AnswerForm::of(request);
    answer = pending.answer.get_future();
  }
  shell_.write_line(dialog_line(id, request));
  return answer.get();
}

Status HeadlessDialogs::answer(const Json& id, Json* paths) {
  // The dialogs are numbered from 1; any other integer names none of them
  // and is told as the client wrote it.
  const std::string named = id.dump();
  const bool in_range = !id.is_number_unsigned() || id.get<std::uint64_t>() <= std::uint64_t{LONG_MAX};
  std::lock_guard lock(mutex_);
  auto it = in_range ? pending_.find(id.get<long>()) : pending_.end();
  if (it == pending_.end()) return fail("no dialog " + named + " is waiting for an answer");
  auto taken = answer_paths(it->second.form, paths);
  if (!taken) return fail("dialog " + named + " stays open: " + taken.error());
  it->second.answer.set_value(std::move(*taken));
  pending_.erase(it);
  return {};
}

void HeadlessDialogs::cancel_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, pending] : pending_) pending.answer.set_value(std::nullopt);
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
