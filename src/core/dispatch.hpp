// The command table and the handler that the shell calls for every command
// message. Each subsystem folder contributes its rows (its commands.cpp);
// the dispatcher never learns a command by name.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

enum class Mode {
  Sync,      // runs at once on the main thread
  Async,     // an asynchronous task without a blocking job
  Blocking,  // an asynchronous task that hands one job to the blocking pool
};

enum class ArgKind { String, Number, Bool, StringArray, Object, Array, Any };

struct ArgSpec {
  std::string key;  // camelCase, as the page sends it
  ArgKind kind;
  bool optional = false;
  // Further checks of a record argument; returns the reader's complaint.
  std::function<std::optional<std::string>(const Json&)> check = {};
};

// Decoded arguments of one call. Every required key is present with its
// kind; optional keys that were missing or null read as nothing.
class Args {
 public:
  Args() = default;
  explicit Args(Json object) : object_(std::move(object)) {}

  const std::string& string(std::string_view key) const;
  double number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  const Json& value(std::string_view key) const;

  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<bool> optional_bool(std::string_view key) const;
  std::optional<double> optional_number(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  Json object_ = Json::object();
};

using CommandFn = std::function<Result<OJson>(App&, const Args&)>;

// What a blocking command answers when its job cannot be joined (an
// exception escaped it); receives the description of the failure.
using JoinFailure = std::function<Result<OJson>(const std::string& description)>;

namespace join {
// Rejects with `pattern`, "{}" standing for the description ("{}" alone
// rejects with the bare description).
JoinFailure reject(std::string pattern = "{}");
// Answers a value all the same.
JoinFailure answer(OJson value);
// Answers a value and writes one line to standard error ("{}" for the description).
JoinFailure answer_and_log(OJson value, std::string stderr_pattern);
}  // namespace join

struct CommandRow {
  std::string name;
  Mode mode;
  std::vector<ArgSpec> args;  // in decoding order
  JoinFailure on_join_failure;  // blocking rows only
  CommandFn run;
};

using CommandTable = std::vector<CommandRow>;

// Answers a call exactly once, possibly later and from another thread.
using Responder = std::function<void(Result<OJson>)>;

class Dispatcher {
 public:
  explicit Dispatcher(CommandTable rows);

  // Handles one command message. Returns false, without looking at the
  // arguments, when no row has this exact name; the shell then rejects
  // the call with not_found_message(). Otherwise `respond` is called once.
  bool dispatch(App& app, std::string_view name, Json args, Responder respond) const;

  bool knows(std::string_view name) const { return by_name_.contains(std::string(name)); }
  size_t size() const { return rows_.size(); }

  static std::string not_found_message(std::string_view name);

 private:
  std::vector<CommandRow> rows_;
  std::unordered_map<std::string, size_t> by_name_;
};

// The description of a job that ended by an exception: "task panicked: <what>".
std::string describe_task_failure(std::exception_ptr error);

// Checks the arguments of a row; gives the rejection for the first bad key.
std::optional<std::string> decode_args(const CommandRow& row, const Json& args);

}  // namespace arvelle
