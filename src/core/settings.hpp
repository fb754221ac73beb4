// The user's settings: one JSON document, settings.json, in the
// application data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

struct AppSettings {
  bool ai_provider_enabled = false;
  std::string gemini_model = "gemini-2.0-flash";
  std::string ollama_model = "qwen3-vl:32b-instruct";
  std::string ollama_text_model;
  std::string ollama_base_url = "http://localhost:11434";
  std::string output_path;
  std::string provider = "ollama";
  std::string whisper_model = "base";
  std::uint64_t youtube_token_expires_at = 0;
  std::string youtube_user_email;
  std::uint32_t youtube_scope_version = 0;
  std::uint64_t gemini_token_expires_at = 0;
  std::string gemini_user_email;
  bool google_grants_split = true;

  bool operator==(const AppSettings&) const = default;
};

// The record's fourteen keys in write order.
OJson settings_to_json(const AppSettings& settings);
// The file form: two-space indentation, no line break after the last brace.
std::string settings_file_text(const AppSettings& settings);

// Reads a document (text, or an already parsed value) by the settings
// rules: object or positional array, legacy names, duplicate keys refused,
// strict types. The error names what went wrong.
Result<AppSettings> parse_settings_text(std::string_view text);
Result<AppSettings> parse_settings_value(const Json& value);

Result<std::filesystem::path> settings_file_path(const App& app);
// Defaults when there is no file or the document fails; an error text when
// the file exists but cannot be read.
Result<AppSettings> read_settings_or_default(const App& app);
Status write_settings(const std::filesystem::path& path, const AppSettings& settings);
// The same for a file text of the caller's (the record with members that
// must survive the rewrite).
Status write_settings_text(const std::filesystem::path& path, std::string_view text);
AppSettings with_oauth_metadata_from_disk(AppSettings incoming, const std::optional<AppSettings>& on_disk);

// Held over every read-merge-write of settings.json in this process, so two
// writers never undo each other's changes.
std::mutex& settings_file_lock();

}  // namespace arvelle
