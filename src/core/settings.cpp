/*
 * Reads and writes settings.json through one table of fourteen keys, where each key's position,
 * name, optional legacy name and type pick both the record field and the strict type check.
 * Parsing text records the top-level names in document order, so a repeated name, or a name
 * together with its legacy name, is refused. Objects match by name and skip unknown members;
 * arrays match by position. Writing uses the current names only, pretty-printed, and replaces the
 * file atomically. Callers hold settings_file_lock over any read-merge-write.
 */
#include "core/settings.hpp"

#include <array>
#include <limits>

#include "core/file_io.hpp"

namespace arvelle {
namespace {

// Selects the check in assign: U64 and U32 accept only unsigned JSON numbers, so negative or
// fractional values fail, and U32 also checks the range.
enum class KeyType { Bool, String, U64, U32 };

struct KeyInfo {
  const char* name;
  KeyType type;
  // An earlier member name that is accepted on read; settings_to_json never writes it.
  const char* legacy;  // nullptr when none
};

// The position in this table is the key index used by bool_field, string_field, assign and
// positional arrays, so reordering entries means changing all of them. For example, index 8 is the
// U64 youtube_token_expires_at and index 10 is the U32 youtube_scope_version.
constexpr std::array<KeyInfo, 14> kKeys{{
    {"ai_provider_enabled", KeyType::Bool, "cloud_enrichment_enabled"},
    {"gemini_model", KeyType::String, nullptr},
    {"ollama_model", KeyType::String, nullptr},
    {"ollama_text_model", KeyType::String, nullptr},
    {"ollama_base_url", KeyType::String, nullptr},
    {"output_path", KeyType::String, nullptr},
    {"provider", KeyType::String, nullptr},
    {"whisper_model", KeyType::String, nullptr},
    {"youtube_token_expires_at", KeyType::U64, "google_token_expires_at"},
    {"youtube_user_email", KeyType::String, "google_user_email"},
    {"youtube_scope_version", KeyType::U32, "google_scope_version"},
    {"gemini_token_expires_at", KeyType::U64, nullptr},
    {"gemini_user_email", KeyType::String, nullptr},
    {"google_grants_split", KeyType::Bool, nullptr},
}};

// The record's fields by key index, so reading and writing share one list.
bool& bool_field(AppSettings& s, size_t i) { return i == 0 ? s.ai_provider_enabled : s.google_grants_split; }
// assign calls this only for String keys, so the default case serves index 12, gemini_user_email.
std::string& string_field(AppSettings& s, size_t i) {
  switch (i) {
    case 1: return s.gemini_model;
    case 2: return s.ollama_model;
    case 3: return s.ollama_text_model;
    case 4: return s.ollama_base_url;
    case 5: return s.output_path;
    case 6: return s.provider;
    case 7: return s.whisper_model;
    case 9: return s.youtube_user_email;
    default: return s.gemini_user_email;
  }
}

// The values that keys missing from a document take: the defaults, except
// that a document without the split flag has not been split.
AppSettings absent_values() {
  AppSettings s;
  s.google_grants_split = false;
  return s;
}


Status assign(AppSettings& s, size_t i, const Json& v) {
  switch (kKeys[i].type) {
    case KeyType::Bool:
      if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
      bool_field(s, i) = v.get<bool>();
      return {};
    case KeyType::String:
      if (!v.is_string()) return fail(invalid_type(v, "a string"));
      string_field(s, i) = v.get<std::string>();
      return {};
    case KeyType::U64:
      if (!v.is_number_unsigned()) return fail(invalid_type(v, "u64"));
      (i == 8 ? s.youtube_token_expires_at : s.gemini_token_expires_at) = v.get<std::uint64_t>();
      return {};
    case KeyType::U32: {
      // A value above 4294967295, such as 4294967296, fails with "invalid value: integer
      // `4294967296`, expected u32". A signed or fractional value fails with the invalid-type
      // message instead.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail(v.is_number_unsigned() ? "invalid value: integer `" + v.dump() + "`, expected u32"
                                           : invalid_type(v, "u32"));
      s.youtube_scope_version = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      return {};
    }
  }
  return {};
}

// Index of the key that a member name stands for, legacy names included.
std::optional<size_t> key_index(std::string_view name) {
  // A legacy name maps to the same index as the current one, so "google_user_email" gives 9.
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (name == kKeys[i].name || (kKeys[i].legacy && name == kKeys[i].legacy)) return i;
  }
  return std::nullopt;
}

// Members with unknown names are skipped. Duplicates are tracked by index, so a member and its
// legacy name together fail as a duplicate under the current name. The first failing value ends
// the read.
Result<AppSettings> from_object_members(const std::vector<std::pair<std::string, const Json*>>& members) {
  AppSettings s = absent_values();
  std::array<bool, kKeys.size()> seen{};
  for (const auto& [name, value] : members) {
    auto i = key_index(name);
    if (!i) continue;
    if (seen[*i]) return fail("duplicate field `" + std::string(kKeys[*i].name) + "`");
    seen[*i] = true;
    if (auto ok = assign(s, *i, *value); !ok) return fail(ok.error());
  }
  return s;
}

Result<AppSettings> from_array(const Json& array) {
  // More than 14 elements fail. Fewer fill only the leading keys: three elements set
  // ai_provider_enabled, gemini_model and ollama_model, and the rest keep their absent values.
  if (array.size() > kKeys.size()) return fail("invalid length " + std::to_string(array.size()) +
                                               ", expected struct AppSettings with 14 elements");
  AppSettings s = absent_values();
  for (size_t i = 0; i < array.size(); ++i) {
    if (auto ok = assign(s, i, array[i]); !ok) return fail(ok.error());
  }
  return s;
}

const char* kExpectRecord = "expected struct AppSettings";

}  // namespace

// Only current names are written, so a file read under legacy names is written back under the new
// ones.
OJson settings_to_json(const AppSettings& s) {
  OJson j = OJson::object();
  j["ai_provider_enabled"] = s.ai_provider_enabled;
  j["gemini_model"] = s.gemini_model;
  j["ollama_model"] = s.ollama_model;
  j["ollama_text_model"] = s.ollama_text_model;
  j["ollama_base_url"] = s.ollama_base_url;
  j["output_path"] = s.output_path;
  j["provider"] = s.provider;
  j["whisper_model"] = s.whisper_model;
  j["youtube_token_expires_at"] = s.youtube_token_expires_at;
  j["youtube_user_email"] = s.youtube_user_email;
  j["youtube_scope_version"] = s.youtube_scope_version;
  j["gemini_token_expires_at"] = s.gemini_token_expires_at;
  j["gemini_user_email"] = s.gemini_user_email;
  j["google_grants_split"] = s.google_grants_split;
  return j;
}

// Two-space indentation.
std::string settings_file_text(const AppSettings& settings) { return settings_to_json(settings).dump(2); }

Result<AppSettings> parse_settings_value(const Json& value) {
  if (value.is_array()) return from_array(value);
  // Any value that is neither an array nor an object fails, and the message names its JSON type.
  if (!value.is_object()) return fail("invalid type: " + std::string(value.type_name()) + ", " + kExpectRecord);
  // A parsed value cannot hold a name twice, so only a name together with
  // its legacy name can collide here.
  std::vector<std::pair<std::string, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  return from_object_members(members);
}

Result<AppSettings> parse_settings_text(std::string_view text) {
  // Refused before parsing: the parser itself keeps up, but every later walk
  // over such a value (copy, dump, comparison) recurses once per level.
  if (json_nesting_exceeds(text)) return fail(nesting_too_deep_message());
  // The top-level member names are collected in document order while
  // parsing, since the parsed object keeps only the last of equal names.
  std::vector<std::string> top_names;
  // Returning true keeps every parsed value; the callback only records the names at the top level.
  auto callback = [&top_names](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) top_names.push_back(parsed.get<std::string>());
    return true;
  };
  Json doc;
  try {
    // A syntax error becomes a failure that carries the parser's message.
    doc = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  // Reading through the recorded names catches {"provider":"a","provider":"b"} as a duplicate,
  // whereas the parsed object alone holds one provider. find succeeds for each recorded name
  // because the callback keeps every member, and it returns the last value for a repeated name.
  if (doc.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    for (const auto& name : top_names) {
      auto it = doc.find(name);
      members.emplace_back(name, &*it);
    }
    return from_object_members(members);
  }
  // Arrays and values of other types go through the same checks as an already parsed value.
  return parse_settings_value(doc);
}

Result<std::filesystem::path> settings_file_path(const App& app) {
  // An error resolving the data folder is passed through as it is.
  auto dir = app.paths().app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / "settings.json";
}

Result<AppSettings> read_settings_or_default(const App& app) {
  auto path = settings_file_path(app);
  if (!path) return fail(path.error());
  std::error_code ec;
  // An error from status is treated like a missing file, and both give the defaults.
  if (!std::filesystem::exists(std::filesystem::status(*path, ec)) || ec) return AppSettings{};
  auto text = read_text_file(*path);
  if (!text) return fail(text.error());
  auto parsed = parse_settings_text(*text);
  // A document that fails to parse gives the full defaults, with google_grants_split true, and its
  // error is dropped.
  return parsed ? *parsed : AppSettings{};
}

Status write_settings(const std::filesystem::path& path, const AppSettings& settings) {
  return write_settings_text(path, settings_file_text(settings));
}

Status write_settings_text(const std::filesystem::path& path, std::string_view text) {
  // A bare file name has no folder to create, so it is refused before anything is written.
  if (!path.has_parent_path()) return fail("No parent dir");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error_of(ec));
  // The folders are created first because the replace writes into the file's own folder.
  return replace_file_atomically(path, text);
}

// The sign-in fields and the split flag always come from the disk record and never from incoming.
// Without a disk record they take the record's defaults, so google_grants_split becomes true.
AppSettings with_oauth_metadata_from_disk(AppSettings incoming, const std::optional<AppSettings>& on_disk) {
  const AppSettings disk = on_disk.value_or(AppSettings{});
  incoming.youtube_token_expires_at = disk.youtube_token_expires_at;
  incoming.youtube_user_email = disk.youtube_user_email;
  incoming.youtube_scope_version = disk.youtube_scope_version;
  incoming.gemini_token_expires_at = disk.gemini_token_expires_at;
  incoming.gemini_user_email = disk.gemini_user_email;
  incoming.google_grants_split = disk.google_grants_split;
  return incoming;
}

std::mutex& settings_file_lock() {
  // One mutex per process, created on first use and never destroyed before exit.
  static std::mutex lock;
  return lock;
}

}  // namespace arvelle
