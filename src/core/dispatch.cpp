/*
 * Checks a call's arguments against its row's specs and runs the row either inline or on the
 * shared blocking pool, so that each call is answered exactly once. The Dispatcher indexes rows by
 * name when it is built. dispatch finds the row, and run_row decodes the arguments and calls it.
 * unjoined turns an escaping exception or a refused submission into the row's join-failure answer,
 * or into a plain rejection.
 */
#include "core/dispatch.hpp"

#include <exception>
#include <iostream>
#include <memory>

#include "core/blocking_pool.hpp"
#include "core/text.hpp"

namespace arvelle {
namespace {

const char* kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::String: return "a string";
    case ArgKind::Number: return "f64";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::StringArray: return "a sequence of strings";
    case ArgKind::Object: return "a map";
    case ArgKind::Array: return "a sequence";
    case ArgKind::Any: return "a value";
  }
  return "a value";
}

bool has_kind(const Json& v, ArgKind kind) {
  switch (kind) {
    case ArgKind::String: return v.is_string();
    case ArgKind::Number: return v.is_number();
    case ArgKind::Bool: return v.is_boolean();
    case ArgKind::Object: return v.is_object();
    case ArgKind::Array: return v.is_array();
    case ArgKind::Any: return true;
    // Every element must be a string; an empty array passes.
    case ArgKind::StringArray:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

std::string invalid_args(const CommandRow& row, const std::string& key, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + row.name + "`: " + detail;
}

}  // namespace

// The stored exception is rethrown only so its what() text can be read; anything not derived from
// std::exception gets the bare description.
std::string describe_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

// ---- Args ----

const Json* Args::find(std::string_view key) const {
  auto it = object_.find(key);
  // A key that is present but null reads the same as a missing one, for the optional readers and
  // value() alike.
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

// These readers dereference find() without checking it, so they are only for required keys, which
// decode_args has already shown to be present and of the right kind.
const std::string& Args::string(std::string_view key) const { return find(key)->get_ref<const std::string&>(); }
double Args::number(std::string_view key) const { return find(key)->get<double>(); }
bool Args::boolean(std::string_view key) const { return find(key)->get<bool>(); }
const Json& Args::value(std::string_view key) const {
  // A missing key yields a reference to this one shared null value, so the returned reference
  // never dangles.
  static const Json null_value;
  const Json* v = find(key);
  return v ? *v : null_value;
}
std::vector<std::string> Args::strings(std::string_view key) const {
  return find(key)->get<std::vector<std::string>>();
}
std::optional<std::string> Args::optional_string(std::string_view key) const {
  const Json* v = find(key);
  return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}
std::optional<bool> Args::optional_bool(std::string_view key) const {
  const Json* v = find(key);
  return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}
std::optional<double> Args::optional_number(std::string_view key) const {
  const Json* v = find(key);
  return v ? std::optional<double>(v->get<double>()) : std::nullopt;
}

// ---- join failures ----

namespace join {
// format_message puts the description where the pattern has "{}".
JoinFailure reject(std::string pattern) {
  return [pattern = std::move(pattern)](const std::string& description) -> Result<OJson> {
    return fail(format_message(pattern, description));
  };
}
JoinFailure answer(OJson value) {
  return [value = std::move(value)](const std::string&) -> Result<OJson> { return value; };
}
JoinFailure answer_and_log(OJson value, std::string stderr_pattern) {
  return [value = std::move(value), pattern = std::move(stderr_pattern)](const std::string& description)
             -> Result<OJson> {
    std::cerr << format_message(pattern, description) << std::endl;
    return value;
  };
}
}  // namespace join

// ---- decoding ----

std::optional<std::string> decode_args(const CommandRow& row, const Json& args) {
  for (const auto& spec : row.args) {
    // When args is not an object, every key counts as absent, so only a row whose keys are all
    // optional passes.
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    const bool absent = !args.is_object() || it == args.end() || it->is_null();
    if (absent) {
      if (spec.optional) continue;
      // Example: save_app_settings called without settings is rejected with "invalid args
      // `settings` for command `save_app_settings`: command save_app_settings missing required key
      // settings".
      return invalid_args(row, spec.key, "command " + row.name + " missing required key " + spec.key);
    }
    if (!has_kind(*it, spec.kind))
      return invalid_args(row, spec.key,
                          "invalid type: " + describe_json(*it) + ", expected " + kind_name(spec.kind));
    // The check runs only after the kind matched, so it can rely on the value's JSON type.
    if (spec.check) {
      if (auto complaint = spec.check(*it)) return invalid_args(row, spec.key, *complaint);
    }
  }
  return std::nullopt;
}

// ---- dispatcher ----

Dispatcher::Dispatcher(CommandTable rows) : rows_(std::move(rows)) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    // A duplicate name would leave one row unreachable by lookup, so construction aborts the
    // process instead.
    if (!by_name_.emplace(rows_[i].name, i).second) {
      std::cerr << "duplicate command row: " << rows_[i].name << std::endl;
      std::abort();
    }
  }
}

std::string Dispatcher::not_found_message(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

namespace {

// Said when not even the row's own answer could be built. Short enough to
// be held without memory of its own.
constexpr const char* kNoMemory = "out of memory";

// A job that ended by an exception (memory running out among them), or
// that never got a thread to run on, is answered as the row says for a
// task that cannot be joined.
template <class Describe>
Result<OJson> unjoined(const CommandRow& row, Describe describe) noexcept {
  try {
    const std::string description = describe();
    // Only a Blocking row with a handler uses it; Sync and Async rows, and Blocking rows without
    // one, reject with the description itself.
    if (row.mode == Mode::Blocking && row.on_join_failure) return row.on_join_failure(description);
    return fail(description);
  } catch (...) {
    // Building the description or the handler's answer can itself throw, for example when memory
    // runs out; the constant string needs no allocation of its own.
    return fail(kNoMemory);
  }
}

// Decodes the arguments and runs the row on them; the arguments are moved
// into the call, never copied.
Result<OJson> run_row(const CommandRow& row, App& app, Json raw) noexcept {
  try {
    if (auto rejection = decode_args(row, raw)) return fail(std::move(*rejection));
    return row.run(app, Args(std::move(raw)));
  } catch (...) {
    return unjoined(row, [error = std::current_exception()] { return describe_task_failure(error); });
  }
}

}  // namespace

bool Dispatcher::dispatch(App& app, std::string_view name, Json args, Responder respond) const {
  auto found = by_name_.find(std::string(name));
  if (found == by_name_.end()) return false;
  const CommandRow& row = rows_[found->second];

  // Sync rows run on the calling thread; Async and Blocking rows both go to the pool.
  if (row.mode == Mode::Sync) {
    respond(run_row(row, app, std::move(args)));
    return true;
  }
  // Shared, so that the call is still answered when the pool cannot take
  // the task (no thread can be started, no memory for it) and drops it unrun.
  auto answer = std::make_shared<Responder>(std::move(respond));
  try {
    // The job holds the row and the app by reference, so the dispatcher and the app must outlive
    // every submitted job.
    BlockingPool::shared().submit([&row, &app, raw = std::move(args), answer]() mutable {
      (*answer)(run_row(row, app, std::move(raw)));
    });
  } catch (const std::exception& e) {
    (*answer)(unjoined(row, [&e] { return std::string("task could not be started: ") + e.what(); }));
  }
  // true means respond has been called or will be called once, by a pool thread.
  return true;
}

}  // namespace arvelle
