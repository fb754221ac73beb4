// Commands of the application core: the data folder and the settings.
#include "core/command_tables.hpp"
#include "core/settings.hpp"
#include "core/file_io.hpp"
#include "core/migrations.hpp"
#include "core/text.hpp"

namespace arvelle {
namespace {

Result<OJson> get_app_data_dir(App& app, const Args&) {
  auto dir = app.paths().app_data_dir();
  if (!dir) return fail(dir.error());
  return OJson(utf8_lossy(dir->native()));
}

Result<OJson> get_app_settings(App& app, const Args&) {
  AppSettings settings;
  if (auto path = settings_file_path(app)) {
    if (auto text = read_text_file(*path)) {
      if (auto parsed = parse_settings_text(*text)) settings = *parsed;
    }
  }
  return settings_to_json(settings);
}

Result<OJson> save_app_settings(App& app, const Args& args) {
  auto incoming = parse_settings_value(args.value("settings"));
  if (!incoming) return fail(incoming.error());
  auto path = settings_file_path(app);
  if (!path) return fail(path.error());
  std::lock_guard lock(settings_file_lock());
  std::optional<AppSettings> on_disk;
  std::optional<Json> document;
  if (auto text = read_text_file(*path)) {
    if (auto parsed = parse_settings_text(*text)) on_disk = *parsed;
    document = parse_settings_document(*text);
  }
  const AppSettings merged = with_oauth_metadata_from_disk(*incoming, on_disk);
  // A plaintext secret that the start-up migrations could not move yet (the
  // keyring was locked, say) stays in the file until a later start moves
  // it: the record alone would drop the only copy.
  if (document && holds_unmigrated_secrets(*document)) {
    OJson record = settings_to_json(merged);
    for (auto member : {kLegacyAiKeyMember, kLegacyAccessTokenMember, kLegacyRefreshTokenMember}) {
      if (auto secret = non_empty_string(*document, member)) record[std::string(member)] = std::move(*secret);
    }
    if (auto ok = write_settings_text(*path, record.dump(2)); !ok) return fail(ok.error());
    return OJson(nullptr);
  }
  if (auto ok = write_settings(*path, merged); !ok) return fail(ok.error());
  return OJson(nullptr);
}

std::optional<std::string> check_settings_record(const Json& value) {
  auto parsed = parse_settings_value(value);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

}  // namespace

CommandTable core_commands() {
  return {
      {"get_app_data_dir", Mode::Sync, {}, nullptr, get_app_data_dir},
      {"get_app_settings", Mode::Blocking, {}, join::answer(settings_to_json(AppSettings{})), get_app_settings},
      {"save_app_settings",
       Mode::Blocking,
       {{"settings", ArgKind::Any, false, check_settings_record}},
       join::reject(),
       save_app_settings},
  };
}

}  // namespace arvelle
