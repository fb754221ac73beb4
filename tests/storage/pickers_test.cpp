// The pickers through the headless bridge's dialog lines, and the opener.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "storage/pickers.hpp"
#include "storage_env.hpp"

namespace arvelle::test {
namespace {

// The bridge numbers its dialogs 1, 2, ... in the order it puts them.
Json dialog_number(Headless& backend, long n) {
  // Matches only a line that carries a dialog with the given id and hands back that dialog object.
  // The numbering runs across every command of one bridge, so a test asks for 2 after one dialog
  // has been put.
  return backend.wait_line([n](const Json& line) { return line.contains("dialog") && line["dialog"]["id"] == n; })
      ["dialog"];
}

// Answers under the dialog's own id. A null list of paths stands for a cancelled dialog: the
// folder picker then gives null and the file picker an empty array.
void answer(Headless& backend, const Json& dialog, const Json& paths) {
  backend.send_line(Json{{"dialogAnswer", {{"id", dialog["id"]}, {"paths", paths}}}}.dump());
}

// A plain folder picker has an empty title, no filters and no start folder, and a one-path answer
// comes back as a single string, not an array.
TEST(Pickers, FolderPickerAsksPlainlyAndAnswersThePath) {
  StorageEnv env;
  auto backend = env.start();
  const auto id = backend->send("pick_folder");
  const auto dialog = dialog_number(*backend, 1);
  EXPECT_EQ(dialog["kind"], "folder");
  EXPECT_EQ(dialog["title"], "");
  EXPECT_EQ(dialog["filters"], Json::array());
  EXPECT_TRUE(dialog["start"].is_null());
  answer(*backend, dialog, Json::array({"/media/usb/My Projects"}));
  EXPECT_EQ(ok_of(backend->wait_reply(id)), "/media/usb/My Projects");

  const auto cancelled = backend->send("pick_folder");
  answer(*backend, dialog_number(*backend, 2), nullptr);
  EXPECT_TRUE(ok_of(backend->wait_reply(cancelled)).is_null());
}

// The media picker starts in the home folder and offers two filters, audio before video.
TEST(Pickers, MediaFilePickerGivesEveryFileInOrder) {
  StorageEnv env;
  auto backend = env.start();
  const auto id = backend->send("open_file_dialog");
  const auto dialog = dialog_number(*backend, 1);
  EXPECT_EQ(dialog["kind"], "files");
  EXPECT_EQ(dialog["start"], env.home.string());
  EXPECT_EQ(dialog["filters"], Json::parse(R"([
    {"name":"Audio Files","extensions":["mp3","wav","aac","flac","ogg"]},
    {"name":"Video Files","extensions":["mp4","webm","mkv","avi","mov"]}])"));
  // Entries come back in the order given. Percent escapes are decoded, and the lone byte from %E9
  // is not valid UTF-8, so it becomes U+FFFD (bytes EF BF BD). A file URL with host localhost is
  // kept, while one naming otherhost is dropped.
  answer(*backend, dialog,
         Json::array({"/v/zeta.mp4", "file:///v/alpha%20one.wav", "file://otherhost/v/x.mp3", "/v/beta.mkv",
                      "file://localhost/v/caf%E9.ogg"}));
  EXPECT_EQ(ok_of(backend->wait_reply(id)),
            Json::array({"/v/zeta.mp4", "/v/alpha one.wav", "/v/beta.mkv", "/v/caf\xef\xbf\xbd.ogg"}));

  const auto cancelled = backend->send("open_file_dialog");
  answer(*backend, dialog_number(*backend, 2), nullptr);
  EXPECT_EQ(ok_of(backend->wait_reply(cancelled)), Json::array());
}

// With both dialogs still open, closing the bridge's input answers each command as a cancel would.
TEST(Pickers, ClientThatGoesAwayCancels) {
  StorageEnv env;
  auto backend = env.start();
  const auto folder = backend->send("pick_folder");
  dialog_number(*backend, 1);
  const auto files = backend->send("open_file_dialog");
  dialog_number(*backend, 2);
  backend->close_input();
  EXPECT_TRUE(ok_of(backend->wait_reply(folder)).is_null());
  EXPECT_EQ(ok_of(backend->wait_reply(files)), Json::array());
}

TEST(Pickers, DialogEntries) {
  struct Case {
    std::string entry;
    std::optional<std::string> path;
  };
  // The scheme matches in any case, and a broken escape such as %2 stays literal. Any other host,
  // another scheme, a bare scheme or an empty entry gives no path.
  for (const auto& c : std::vector<Case>{{"/a/b c", "/a/b c"},
                                         {"relative/x", "relative/x"},
                                         {"file:///a/b%20c", "/a/b c"},
                                         {"FILE://localhost/a", "/a"},
                                         {"file:///a%2", "/a%2"},
                                         {"file://host/a", std::nullopt},
                                         {"https://example.org/a", std::nullopt},
                                         {"file://", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(local_path_of_entry(c.entry), c.path) << c.entry;
}

// A user without a resolvable home still gets the picker, opening wherever
// the dialog likes.
TEST(Pickers, NoHomeMeansNoStartFolder) {
  // Every path lookup fails, so the picker has no home folder to start from.
  struct NoHome : PathResolver {
    Result<fs::path> app_data_dir() const override { return fail("unknown path"); }
    Result<fs::path> resource_dir() const override { return fail("unknown path"); }
    Result<fs::path> home_dir() const override { return fail("unknown path"); }
    std::optional<fs::path> documents_dir() const override { return std::nullopt; }
  };
  struct QuietShell : Shell {
    // Runs each posted task at once on the calling thread, so open_file_dialog has its answer
    // before it returns.
    void post(std::function<void()> task) override { task(); }
    Window* window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int code) override { std::exit(code); }
    void emit(std::string_view, const OJson&) override {}
  };
  // Keeps the request it was shown and answers with one file, so the test can look at the start
  // folder that was passed.
  struct Recording : Dialogs {
    std::optional<DialogRequest> seen;
    std::optional<std::vector<std::string>> show(const DialogRequest& r) override {
      seen = r;
      return std::vector<std::string>{"/x.mp4"};
    }
  };
  NoHome paths;
  QuietShell shell;
  App app(shell, paths);
  auto dialogs = std::make_shared<Recording>();
  app.manage<Dialogs>(dialogs);
  EXPECT_EQ(open_file_dialog(app), std::vector<std::string>{"/x.mp4"});
  ASSERT_TRUE(dialogs->seen);
  EXPECT_FALSE(dialogs->seen->start);
}

class OpenWorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    write_file(bin / "xdg-open",
               "#!/bin/sh\n"
               "if [ -n \"$OPEN_LINGER\" ]; then sleep 1000 & echo $! > \"$OPEN_LINGER\"; fi\n"
               "printf '%s\\n' \"$#\" > \"$OPEN_LOG\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$OPEN_LOG\"; done\n"
               "if [ -n \"$OPEN_FAIL\" ]; then echo 'no handler for it' >&2; exit 4; fi\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }
  std::unique_ptr<Headless> start(bool failing = false, const fs::path& linger = {}) {
    auto o = env.options();
    o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    o.env["OPEN_LOG"] = log.string();
    if (failing) o.env["OPEN_FAIL"] = "1";
    if (!linger.empty()) o.env["OPEN_LINGER"] = linger.string();
    return std::make_unique<Headless>(o);
  }
  StorageEnv env;
  fs::path bin = env.tmp / "bin";
  fs::path log = env.tmp / "open.log";
};

TEST_F(OpenWorkDir, PathReachesTheOpenerAsOneLiteralArgument) {
  auto backend = start();
  struct Case {
    std::string path, received;
  };
  // Holds command substitutions and a separator. If a shell read the path, files named pwned and
  // pwned2 would appear.
  const auto odd = (env.tmp / "my $(touch pwned) `touch pwned2` folder; rm -rf x").string();
  const std::vector<Case> cases{
      {odd, odd},
      {(env.tmp / "outside the roots").string(), (env.tmp / "outside the roots").string()},
      // Read as a path beside the working folder, never as an option.
      {"-rf --help", "./-rf --help"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ok_of(backend->call("open_work_dir", {{"path", c.path}})).is_null()) << c.path;
    // A leading 1 in the log means the opener got exactly one argument.
    EXPECT_EQ(read_file(log), "1\n" + c.received + "\n") << c.path;
  }
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
  EXPECT_FALSE(fs::exists(env.tmp / "pwned"));
}

// The opener would be handed the path cut at the NUL: another folder.
TEST_F(OpenWorkDir, APathWithANulIsRefusedAndNothingIsOpened) {
  auto backend = start();
  // Built with an explicit length of 14 so that the NUL and the text after it stay in the string.
  // Built from the literal alone, the string would end at the NUL.
  const std::string path = env.root.string() + std::string("\0/../elsewhere", 14);
  EXPECT_EQ(error_of(backend->call("open_work_dir", {{"path", path}})),
            "Refusing to open a path that holds a NUL character");
  // No log at all shows the opener was never started.
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(OpenWorkDir, OpenerFailureIsTheMessage) {
  auto backend = start(/*failing=*/true);
  // The message joins the exit status with what the opener printed to standard error.
  EXPECT_EQ(error_of(backend->call("open_work_dir", {{"path", (env.tmp / "missing").string()}})),
            "xdg-open failed (exit status: 4): no handler for it");
}

// The opened application keeps xdg-open's standard error open while it
// runs; the command answers when xdg-open itself is done.
TEST_F(OpenWorkDir, AnswersWithoutWaitingForTheOpenedApplication) {
  const auto pid_file = env.tmp / "app.pid";
  // The stand-in application is ended whatever the outcome.
  struct EndApp {
    fs::path pid_file;
    ~EndApp() {
      if (fs::exists(pid_file)) ::kill(std::stoi(read_file(pid_file)), SIGKILL);
    }
  } end_app{pid_file};
  // The lingering sleep keeps the opener's standard error open. A reply here therefore shows the
  // command does not wait for that stream to close.
  auto backend = start(/*failing=*/false, pid_file);
  EXPECT_TRUE(ok_of(backend->call("open_work_dir", {{"path", env.root.string()}})).is_null());
}

}  // namespace
}  // namespace arvelle::test
