// Drives a real `arvelle --headless` process over its JSON-lines bridge.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvelle::test {

using Json = nlohmann::json;

struct HeadlessOptions {
  std::string binary = ARVELLE_BIN;
  // Added to (or replacing in) the inherited environment.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  std::vector<std::string> extra_args;
  // Standard input handed over non-blocking.
  bool nonblocking_input = false;
};

class Headless {
 public:
  explicit Headless(HeadlessOptions options = {});
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // Sends one raw line (a newline is added).
  void send_line(const std::string& line);
  // Sends bytes as they are.
  void send_raw(std::string_view bytes);
  // Sends a command and returns its id.
  Json send(const std::string& cmd, const Json& args = Json::object());
  // Sends a command and waits for its answer line.
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the answer to `id`; throws on timeout.
  Json wait_reply(const Json& id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the next line for which `match` holds (answers, events, dialogs).
  Json wait_line(const std::function<bool(const Json&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Every line read so far, in order.
  std::vector<Json> lines();

  void close_input();
  // Waits for the process to end and for its output to be read; the wait
  // status, or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string stderr_text();
  std::string raw_stdout();
  pid_t pid() const { return pid_; }
  // This side of the pipe to the process's standard input.
  int input_fd() const { return in_fd_; }

 private:
  void read_stdout();
  void read_stderr();

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  long next_id_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  std::string raw_out_, err_;
  bool out_closed_ = false, err_closed_ = false;
  std::optional<int> exit_status_;
  std::thread out_reader_, err_reader_;
};

// Result of a call: the "ok" value, or throws with the error text.
Json ok_of(const Json& reply);
// The "error" text of a reply; empty when it succeeded.
std::string error_of(const Json& reply);

}  // namespace arvelle::test
