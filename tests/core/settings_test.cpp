// The settings document: reading rules, the two written forms, and the
// commands that load and save it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "core/command_tables.hpp"

#include "core/settings.hpp"
#include "support/headless.hpp"
#include "support/quiet_shell.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

// Tests how settings are written, read and merged, first through the pure functions and then
// through a running app whose home is a temporary folder. The pure tests hold settings_file_text
// to one exact text, run parse_settings_text over a table of accepted and refused documents, and
// check which keys with_oauth_metadata_from_disk takes from disk. The process tests share a
// fixture whose start() launches an app on the same home each time, call get_app_settings and
// save_app_settings, and then read or plant the file directly. kDefaultsFile is the exact file
// text of default settings: two-space indent, fields in declaration order.
const std::string kDefaultsFile = R"({
  "ai_provider_enabled": false,
  "gemini_model": "gemini-2.0-flash",
  "ollama_model": "qwen3-vl:32b-instruct",
  "ollama_text_model": "",
  "ollama_base_url": "http://localhost:11434",
  "output_path": "",
  "provider": "ollama",
  "whisper_model": "base",
  "youtube_token_expires_at": 0,
  "youtube_user_email": "",
  "youtube_scope_version": 0,
  "gemini_token_expires_at": 0,
  "gemini_user_email": "",
  "google_grants_split": true
})";

// The defaults must render byte for byte as kDefaultsFile, and any written text must read back to
// equal settings.
TEST(SettingsDocument, FileFormAndResultForm) {
  EXPECT_EQ(settings_file_text(AppSettings{}), kDefaultsFile);
  AppSettings s;
  // Blanks at both ends, quotes and a newline must all survive escaping and come back unchanged.
  s.output_path = "  /tmp/with \"quotes\"\n ";
  // The largest unsigned 64-bit value must be written as integer digits, not as a float.
  s.youtube_token_expires_at = 18446744073709551615ull;
  const std::string text = settings_file_text(s);
  EXPECT_NE(text.find(R"("output_path": "  /tmp/with \"quotes\"\n ",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("youtube_token_expires_at": 18446744073709551615,)"), std::string::npos);
  auto back = parse_settings_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// One reading case: expect turns a default AppSettings into the wanted result and is used only
// when ok; error_part is searched in the error, and the empty default matches any message, since
// find("") is 0.
struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  std::function<void(AppSettings&)> expect;  // applied to the defaults
  std::string error_part = "";
};

TEST(SettingsDocument, ReadingRules) {
  // The defaults hold google_grants_split true, yet every accepted document that lacks the key
  // reads it as false, so each case expecting true writes the key into its text.
  const std::vector<ReadCase> cases{
      {"empty object", "{}", true, [](AppSettings& s) { s.google_grants_split = false; }},
      {"legacy names", R"({"cloud_enrichment_enabled": true, "google_user_email": "a@b.c",
                           "google_token_expires_at": 5, "google_scope_version": 2})",
       true,
       [](AppSettings& s) {
         // Each legacy name fills its current field: cloud_enrichment_enabled, google_user_email,
         // google_token_expires_at and google_scope_version. A legacy name beside its current one
         // counts as a duplicate, and the error names the current one.
         s.ai_provider_enabled = true;
         s.youtube_user_email = "a@b.c";
         s.youtube_token_expires_at = 5;
         s.youtube_scope_version = 2;
         s.google_grants_split = false;
       }},
      {"unknown keys with any value", R"({"x": {"deep": [1, null]}, "provider": "gemini", "google_grants_split": true})",
       true, [](AppSettings& s) { s.provider = "gemini"; }},
      {"blanks are kept", R"({"output_path": "  /a b  ", "google_grants_split": true})", true,
       [](AppSettings& s) { s.output_path = "  /a b  "; }},
      {"key and legacy name", R"({"google_scope_version": 1, "youtube_scope_version": 2})", false, nullptr,
       "duplicate field `youtube_scope_version`"},
      {"key twice", R"({"provider": "a", "provider": "b"})", false, nullptr, "duplicate field `provider`"},
      {"legacy twice", R"({"cloud_enrichment_enabled": true, "ai_provider_enabled": false})", false, nullptr,
       "duplicate field `ai_provider_enabled`"},
      {"u32 overflow", R"({"youtube_scope_version": 4294967296})", false, nullptr},
      {"u32 max", R"({"youtube_scope_version": 4294967295, "google_grants_split": true})", true,
       [](AppSettings& s) { s.youtube_scope_version = 4294967295u; }},
      {"negative u64", R"({"youtube_token_expires_at": -1})", false, nullptr},
      {"fraction", R"({"youtube_token_expires_at": 1.5})", false, nullptr},
      {"exponent", R"({"youtube_token_expires_at": 1e3})", false, nullptr},
      {"u64 overflow", R"({"gemini_token_expires_at": 18446744073709551616})", false, nullptr},
      {"null string", R"({"output_path": null})", false, nullptr},
      {"number as bool", R"({"ai_provider_enabled": 1})", false, nullptr},
      {"array of one", "[true]", true,
       [](AppSettings& s) {
         // A top-level array fills fields by position. "[true]" sets only ai_provider_enabled, and
         // the missing rest, the flag too, take their missing-key values. There are fourteen
         // fields, so the fifteen-element case fails even though its first fourteen match in type.
         s.ai_provider_enabled = true;
         s.google_grants_split = false;
       }},
      {"empty array", "[]", true, [](AppSettings& s) { s.google_grants_split = false; }},
      {"array of fifteen", "[false,\"\",\"\",\"\",\"\",\"\",\"\",\"\",0,\"\",0,0,\"\",true,1]", false, nullptr},
      {"array wrong type", "[\"yes\"]", false, nullptr},
      {"not a record", "42", false, nullptr, "struct AppSettings"},
      {"string", "\"x\"", false, nullptr, "struct AppSettings"},
      {"trailing text", "{} x", false, nullptr},
      {"empty text", "", false, nullptr},
      {"bad json", "{\"provider\": }", false, nullptr},
  };
  // ASSERT_EQ ends the test at the first case whose accept or refuse verdict differs, and error()
  // is read only when there is no value.
  for (const auto& c : cases) {
    auto got = parse_settings_text(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error());
    if (c.ok) {
      AppSettings expected;
      c.expect(expected);
      EXPECT_EQ(*got, expected) << c.name;
    } else {
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.name << ": " << got.error();
    }
  }
}

// The incoming settings keep their own provider, while both Google emails, expiry times, the scope
// version and the split flag come from the disk copy. The disk copy's provider is ignored.
TEST(SettingsDocument, OauthKeysComeFromDisk) {
  AppSettings incoming;
  incoming.provider = "gemini";
  incoming.youtube_user_email = "from-page@x";
  AppSettings disk;
  disk.youtube_user_email = "disk@x";
  disk.youtube_token_expires_at = 9;
  disk.youtube_scope_version = 2;
  disk.gemini_user_email = "g@x";
  disk.gemini_token_expires_at = 7;
  disk.google_grants_split = false;
  disk.provider = "ignored";
  auto merged = with_oauth_metadata_from_disk(incoming, disk);
  EXPECT_EQ(merged.provider, "gemini");
  EXPECT_EQ(merged.youtube_user_email, "disk@x");
  EXPECT_EQ(merged.youtube_token_expires_at, 9u);
  EXPECT_EQ(merged.youtube_scope_version, 2u);
  EXPECT_EQ(merged.gemini_user_email, "g@x");
  EXPECT_EQ(merged.gemini_token_expires_at, 7u);
  EXPECT_FALSE(merged.google_grants_split);
  // With no disk document those keys take their defaults: the page's "from-page@x" is still
  // dropped, and the flag is true.
  auto fresh = with_oauth_metadata_from_disk(incoming, std::nullopt);
  EXPECT_EQ(fresh.youtube_user_email, "");
  EXPECT_TRUE(fresh.google_grants_split);
}

// ---- through the real process ----

class SettingsCommands : public ::testing::Test {
 protected:
  // The data folder the app is expected to use under the temporary home;
  // DefaultsWithoutAFileAndTheFolderIsNotCreated checks that get_app_data_dir reports this same
  // path.
  std::filesystem::path data_dir() const { return home / "data" / "com.tandrel.arvelle"; }
  std::filesystem::path file() const { return data_dir() / "settings.json"; }
  // Each call starts a new process on the same home, so a file left by one step or case is what
  // the next app reads.
  Headless start() {
    return Headless(HeadlessOptions{.env = isolated_env(home.path())});
  }
  // The eight fields a page may send; the Google keys are left out because a save takes them from
  // disk.
  static Json ui_keys(const std::string& provider) {
    return {{"ai_provider_enabled", true}, {"gemini_model", "g"},          {"ollama_model", "o"},
            {"ollama_text_model", "t"},    {"ollama_base_url", "http://b"}, {"output_path", " /out "},
            {"provider", provider},        {"whisper_model", "small"}};
  }
  TempDir home;
};

// Reading settings when there is no file gives the defaults and must not create the data folder.
TEST_F(SettingsCommands, DefaultsWithoutAFileAndTheFolderIsNotCreated) {
  auto app = start();
  EXPECT_EQ(ok_of(app.call("get_app_settings")).dump(), Json::parse(kDefaultsFile).dump());
  EXPECT_EQ(ok_of(app.call("get_app_data_dir")), data_dir().string());
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

// The reply is compact JSON in declaration order, not sorted: gemini_model is followed by
// ollama_model, not by gemini_token_expires_at.
TEST_F(SettingsCommands, ResultFormKeepsTheKeyOrderOnOneLine) {
  auto app = start();
  app.call("get_app_settings");
  const std::string raw = app.raw_stdout();
  EXPECT_NE(raw.find(R"("ok":{"ai_provider_enabled":false,"gemini_model":"gemini-2.0-flash","ollama_model")"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find(R"("gemini_user_email":"","google_grants_split":true}})"), std::string::npos) << raw;
}

// The file uses legacy names plus an unknown "extra". After the save, expiry 99 and "me@x" come
// from those legacy names, the page's email is dropped, the gemini keys keep their defaults, and
// "extra" is not written back.
TEST_F(SettingsCommands, SaveKeepsGoogleKeysFromDiskAndWritesTheExactFileForm) {
  write_file(file(), R"({"google_user_email": "me@x", "google_token_expires_at": 99, "youtube_scope_version": 2,
                         "google_grants_split": true, "extra": [1]})");
  auto app = start();
  Json settings = ui_keys("gemini");
  settings["youtube_user_email"] = "page@x";  // never taken from the page
  ASSERT_EQ(ok_of(app.call("save_app_settings", {{"settings", settings}})), nullptr);
  EXPECT_EQ(read_file(file()), R"({
  "ai_provider_enabled": true,
  "gemini_model": "g",
  "ollama_model": "o",
  "ollama_text_model": "t",
  "ollama_base_url": "http://b",
  "output_path": " /out ",
  "provider": "gemini",
  "whisper_model": "small",
  "youtube_token_expires_at": 99,
  "youtube_user_email": "me@x",
  "youtube_scope_version": 2,
  "gemini_token_expires_at": 0,
  "gemini_user_email": "",
  "google_grants_split": true
})");
  auto loaded = ok_of(app.call("get_app_settings"));
  EXPECT_EQ(loaded["output_path"], " /out ");
  EXPECT_EQ(loaded["youtube_user_email"], "me@x");
}

// In-process, through the dispatcher: the start-up migrations of the real
// process would split a file without the flag on their own, at a moment of
// their choosing.
class DataDirPaths : public PathResolver {
 public:
  explicit DataDirPaths(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> app_data_dir() const override { return dir_; }
  Result<std::filesystem::path> resource_dir() const override { return fail("none"); }
  Result<std::filesystem::path> home_dir() const override { return fail("none"); }
  std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }

 private:
  std::filesystem::path dir_;
};

// With no file, or one that fails to read (a duplicate key, bytes that are not UTF-8), the save
// starts from the defaults, whose flag is true. A readable file without the key reads it as false,
// and the save keeps false.
TEST_F(SettingsCommands, SplitFlagAfterASaveDependsOnWhatTheFileHeld) {
  struct Case {
    const char* name;
    std::optional<std::string> file_text;  // nothing: no file
    bool split_after_save;
  };
  const std::vector<Case> cases{
      {"no file", std::nullopt, true},
      {"file without the flag", R"({"provider": "x"})", false},
      {"unreadable document", R"({"provider": "a", "provider": "b"})", true},
      {"not utf-8", "{\"provider\": \"\xff\"}", true},
  };
  // The App is built in this process on a quiet shell, and its data folder is fixed by
  // DataDirPaths.
  QuietShell shell;
  DataDirPaths paths(data_dir());
  App app(shell, paths);
  Dispatcher dispatcher(core_commands());
  for (const auto& c : cases) {
    // Each case starts with no data folder at all.
    std::filesystem::remove_all(data_dir());
    if (c.file_text) write_file(file(), *c.file_text);
    // The reply arrives through the callback, and the promise blocks the test until it is called.
    // A false return from dispatch fails the case at once.
    std::promise<Result<OJson>> answer;
    ASSERT_TRUE(dispatcher.dispatch(app, "save_app_settings", Json{{"settings", ui_keys("ollama")}},
                                    [&](Result<OJson> r) { answer.set_value(std::move(r)); }));
    auto result = answer.get_future().get();
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    auto written = parse_settings_text(read_file(file()));
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ(written->google_grants_split, c.split_after_save) << c.name;
  }
}

TEST_F(SettingsCommands, UnreadableFilesReadAsDefaults) {
  // A duplicate key, an array whose element is not a bool, empty text and a second document after
  // the first: each one reads as the defaults.
  for (const std::string text : {"{\"provider\": \"a\", \"provider\": \"b\"}", "[1]", "", "{\"x\": 1} {}"}) {
    write_file(file(), text);
    auto app = start();
    EXPECT_EQ(ok_of(app.call("get_app_settings")), Json::parse(kDefaultsFile)) << text;
  }
}

// A settings file of `depth` levels in all: the top-level object, and inside
// it a member of nested arrays beside the provider.
std::string settings_nested(size_t depth) {
  // The object is level one, so depth - 1 nested arrays make depth levels in all; for 512 that is
  // 511 '[' inside the braces.
  return R"({"provider": "gemini", "google_grants_split": true, "google_user_email": "me@x", "deep": )" +
         std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// 512 levels read; 513 read as unreadable, so provider falls back to "ollama" and the email to "".
// 100000 levels must be refused the same way.
TEST_F(SettingsCommands, FilesNestedBeyondTheBoundReadAsUnreadable) {
  struct Case {
    size_t depth;
    bool readable;
  } cases[] = {{512, true}, {513, false}, {100'000, false}};
  for (const auto& c : cases) {
    const std::string text = settings_nested(c.depth);
    write_file(file(), text);
    auto app = start();
    const Json loaded = ok_of(app.call("get_app_settings"));
    EXPECT_EQ(loaded["provider"], c.readable ? "gemini" : "ollama") << c.depth;
    EXPECT_EQ(loaded["youtube_user_email"], c.readable ? "me@x" : "") << c.depth;
    // A save over it takes the Google keys from the defaults, as over any
    // document that fails to read.
    ASSERT_EQ(ok_of(app.call("save_app_settings", {{"settings", ui_keys("ollama")}})), nullptr) << c.depth;
    auto written = parse_settings_text(read_file(file()));
    ASSERT_TRUE(written) << c.depth;
    EXPECT_EQ(written->youtube_user_email, c.readable ? "me@x" : "") << c.depth;
    // Closing input lets the app exit. Exit status 0 shows that the deep file did not bring the
    // process down.
    app.close_input();
    const auto status = app.wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.depth << " " << app.stderr_text();
  }
}

TEST_F(SettingsCommands, RefusedArgumentWritesNothing) {
  auto app = start();
  // A string, a negative scope version, a null provider and a two-element array whose first
  // element is not a bool: each fails to read as settings, gives the same error, and no file is
  // created.
  for (const Json& bad : {Json("text"), Json{{"youtube_scope_version", -1}}, Json{{"provider", nullptr}},
                          Json::array({1, 2})}) {
    const std::string error = error_of(app.call("save_app_settings", {{"settings", bad}}));
    EXPECT_NE(error.find("invalid args `settings` for command `save_app_settings`"), std::string::npos)
        << bad.dump() << " -> " << error;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsCommands, ASaveKeepsTheFilesPermissionsAndItsLink) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::optional<unsigned> old_mode;  // nothing: no file yet
    mode_t umask_value;
    unsigned expected_mode;
  };
  // An existing file keeps its mode whatever the umask. A new file gets 0666 masked by the umask:
  // 0666 & ~077 = 0600, and 0666 & ~022 = 0644.
  const std::vector<Case> cases{
      {"kept private", 0600, 022, 0600},
      {"group may read", 0640, 022, 0640},
      {"new file, strict umask", std::nullopt, 077, 0600},
      {"new file, usual umask", std::nullopt, 022, 0644},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_dir());
    if (c.old_mode) {
      write_file(file(), "{}");
      fs::permissions(file(), static_cast<fs::perms>(*c.old_mode));
    }
    // The umask is shared by the whole process, so it is set only while the app starts, and the
    // child inherits it.
    const mode_t saved_umask = ::umask(c.umask_value);
    auto app = start();  // inherits the umask
    ::umask(saved_umask);
    ASSERT_EQ(ok_of(app.call("save_app_settings", {{"settings", ui_keys("ollama")}})), nullptr) << c.name;
    EXPECT_EQ(static_cast<unsigned>(fs::status(file()).permissions()), c.expected_mode) << c.name;
  }

  // A settings file kept elsewhere through a link is rewritten there.
  fs::remove_all(data_dir());
  fs::create_directories(data_dir());
  write_file(home / "dotfiles" / "arvelle.json", "{}");
  // After the save settings.json must still be a link, with the new text in its target: the save
  // writes through the link rather than replacing it.
  fs::create_symlink(home / "dotfiles" / "arvelle.json", file());
  auto app = start();
  ASSERT_EQ(ok_of(app.call("save_app_settings", {{"settings", ui_keys("gemini")}})), nullptr);
  EXPECT_TRUE(fs::is_symlink(file()));
  auto written = parse_settings_text(read_file(home / "dotfiles" / "arvelle.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->provider, "gemini");
}

// A link whose file is missing (a dotfiles folder not yet filled): the save
// creates that file and the link stays, as a rewrite in place would.
TEST_F(SettingsCommands, ASaveThroughALinkWhoseFileIsMissingCreatesTheFile) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    fs::path link_text;  // as stored in the link at settings.json
    fs::path lands_at;
  };
  const fs::path dotfiles = home / "dotfiles";
  // The relative link resolves from the link's folder: data/com.tandrel.arvelle/../../dotfiles is
  // home/dotfiles. The third case is a chain of two links, settings.json to hop to end.json, whose
  // final file does not exist.
  const std::vector<Case> cases{
      {"absolute link", dotfiles / "arvelle.json", dotfiles / "arvelle.json"},
      {"relative link", "../../dotfiles/relative.json", dotfiles / "relative.json"},
      {"link to a link", data_dir() / "hop", dotfiles / "end.json"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_dir());
    fs::remove_all(dotfiles);
    fs::create_directories(data_dir());
    fs::create_directories(dotfiles);
    fs::create_symlink(c.link_text, file());
    if (c.link_text == data_dir() / "hop") fs::create_symlink(dotfiles / "end.json", data_dir() / "hop");
    auto app = start();
    ASSERT_EQ(ok_of(app.call("save_app_settings", {{"settings", ui_keys("gemini")}})), nullptr) << c.name;
    EXPECT_TRUE(fs::is_symlink(file())) << c.name;
    // The link's stored text must be unchanged, relative form included.
    EXPECT_EQ(fs::read_symlink(file()), c.link_text) << c.name;
    auto written = parse_settings_text(read_file(c.lands_at));
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ(written->provider, "gemini") << c.name;
    EXPECT_EQ(ok_of(app.call("get_app_settings"))["provider"], "gemini") << c.name;
  }
}

// A reader thread parses the file over and over while 64 saves run, so any partly written file it
// sees counts as a bad read.
TEST_F(SettingsCommands, ConcurrentSavesNeverLeaveATornFile) {
  write_file(file(), R"({"youtube_user_email": "me@x", "youtube_scope_version": 2, "google_grants_split": true})");
  auto app = start();
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = read_file(file());
      ++reads;
      if (!parse_settings_text(text)) ++bad_reads;
    }
  });
  std::vector<Json> ids;
  // send does not wait for replies; every save is queued first and the replies are collected
  // afterwards, so the saves overlap.
  for (int i = 0; i < 64; ++i) ids.push_back(app.send("save_app_settings", {{"settings", ui_keys("p" + std::to_string(i))}}));
  for (const auto& id : ids) EXPECT_EQ(ok_of(app.wait_reply(id)), nullptr);
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  // No save met a half-written file and reset the Google keys.
  auto last = parse_settings_text(read_file(file()));
  ASSERT_TRUE(last);
  // Had a save read a torn file, it would have fallen back to defaults and written an empty email
  // and scope version 0.
  EXPECT_EQ(last->youtube_user_email, "me@x");
  EXPECT_EQ(last->youtube_scope_version, 2u);
  // No temporary file is left behind.
  int entries = 0;
  // Only settings.json may remain in the folder once all the saves have finished.
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "settings.json");
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace arvelle::test
