// The page's platform operations where they apply without a window: run in
// the real headless backend, the dialogs go out as dialog lines and come
// back as the client answers them; reveal goes to the file manager on the
// session bus, or to the opener when none is there or no bus is running.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>


#include "file_manager_standin.hpp"
#include "folder_swapper.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

class HeadlessPageOperations : public ::testing::Test {
 protected:
  HeadlessPageOperations() {
    fs::create_directories(home);
    write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$OPEN_LOG\"; done\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }

  // The backend with the session bus at `bus` (none when empty).
  std::unique_ptr<Headless> start(const std::string& bus) {
    HeadlessOptions o;
    o.binary = ARVELLE_TESTHOST_BIN;
    o.env = isolated_env(tmp.path());
    o.env["HOME"] = home.string();
    o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    o.env["OPEN_LOG"] = log.string();
    o.env["XDG_RUNTIME_DIR"] = (tmp / "runtime").string();
    fs::create_directories(tmp / "runtime");
    if (bus.empty())
      o.unset_env.push_back("DBUS_SESSION_BUS_ADDRESS");
    else
      o.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return std::make_unique<Headless>(o);
  }

  static Json op(const std::string& name, const Json& args = Json::object()) {
    return {{"op", name}, {"args", args}};
  }
  static Json dialog_number(Headless& backend, long n) {
    return backend.wait_line([n](const Json& line) { return line.contains("dialog") && line["dialog"]["id"] == n; })
        ["dialog"];
  }
  static void answer(Headless& backend, long id, const Json& paths) {
    backend.send_line(Json{{"dialogAnswer", {{"id", id}, {"paths", paths}}}}.dump());
  }
  std::string opened() { return fs::exists(log) ? read_file(log) : ""; }

  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path bin = tmp / "bin";
  fs::path log = tmp / "open.log";
};

TEST_F(HeadlessPageOperations, DialogsGoOutAsLinesAndAnswerWhatTheClientChose) {
  auto backend = start("");
  struct Case {
    Json call;
    Json line;     // the dialog line without its id
    Json paths;    // the client's answer
    Json result;
  };
  const std::vector<Case> cases{
      {op("dialog_message", {{"text", "Disk full"}, {"title", "Export"}, {"level", "error"}, {"button", "Close"}}),
       {{"kind", "message"}, {"title", "Export"}, {"text", "Disk full"}, {"level", "error"}, {"button", "Close"}},
       nullptr,
       nullptr},
      {op("dialog_message", {{"text", "Done"}}),
       {{"kind", "message"}, {"title", ""}, {"text", "Done"}, {"level", "info"}, {"button", nullptr}},
       Json::array({"/ignored"}),
       nullptr},
      {op("dialog_open", {{"multiple", true}, {"folder", "/media"}, {"filters", {{{"name", "Video"}, {"extensions", {"mp4"}}}}}}),
       {{"kind", "open"}, {"title", ""}, {"folders", false}, {"multiple", true},
        {"filters", {{{"name", "Video"}, {"extensions", {"mp4"}}}}}, {"start", "/media"}},
       Json::array({"/media/a.mp4", "/media/b.mp4"}),
       Json::array({"/media/a.mp4", "/media/b.mp4"})},
      {op("dialog_open", {{"directory", true}, {"title", "Pick"}}),
       {{"kind", "open"}, {"title", "Pick"}, {"folders", true}, {"multiple", false}, {"filters", Json::array()},
        {"start", nullptr}},
       Json::array({"/media/usb"}),
       "/media/usb"},
      {op("dialog_open"),
       {{"kind", "open"}, {"title", ""}, {"folders", false}, {"multiple", false}, {"filters", Json::array()},
        {"start", nullptr}},
       nullptr,
       nullptr},
      {op("dialog_open", {{"multiple", true}}),
       {{"kind", "open"}, {"title", ""}, {"folders", false}, {"multiple", true}, {"filters", Json::array()},
        {"start", nullptr}},
       nullptr,
       nullptr},
      {op("dialog_save", {{"folder", "/out"}, {"name", "notes.srt"}}),
       {{"kind", "save"}, {"title", ""}, {"filters", Json::array()}, {"start", "/out"}, {"name", "notes.srt"}},
       Json::array({"/out/notes.srt"}),
       "/out/notes.srt"},
      {op("dialog_save"),
       {{"kind", "save"}, {"title", ""}, {"filters", Json::array()}, {"start", nullptr}, {"name", nullptr}},
       nullptr,
       nullptr},
  };
  long n = 0;
  for (const auto& c : cases) {
    const auto id = backend->send("test_page_operation", c.call);
    Json dialog = dialog_number(*backend, ++n);
    dialog.erase("id");
    EXPECT_EQ(dialog, c.line) << c.call.dump();
    answer(*backend, n, c.paths);
    EXPECT_EQ(ok_of(backend->wait_reply(id)), c.result) << c.call.dump();
  }
}

// An answer that does not fit its dialog is refused with an error line and
// the dialog stays open: the next answer that fits is taken.
TEST_F(HeadlessPageOperations, AnAnswerThatDoesNotFitTheDialogIsRefusedAndTheDialogStaysOpen) {
  auto backend = start("");
  const std::string not_paths = "`paths` must be an array of strings or null";
  const std::string one_path = "this dialog is answered by one path or null";
  struct Case {
    std::string cmd;  // a command of its own, or the page's operation
    Json call;
    Json bad;          // `paths` of the refused answer
    std::string error;  // after "dialog <n> stays open: "
    Json good;
    Json result;
  };
  const std::vector<Case> cases{
      {"test_page_operation", op("dialog_save"), "/out/a.txt", not_paths, Json::array({"/out/a.txt"}), "/out/a.txt"},
      {"test_page_operation", op("dialog_save"), Json::array({"/out/a.txt", "/out/b.txt"}), one_path,
       Json::array({"/out/b.txt"}), "/out/b.txt"},
      {"test_page_operation", op("dialog_open"), Json::array({"/a", "/b"}), one_path, nullptr, nullptr},
      {"test_page_operation", op("dialog_open", {{"directory", true}}), Json::array({"/a", "/b"}), one_path,
       Json::array({"/a"}), "/a"},
      {"test_page_operation", op("dialog_open", {{"multiple", true}}), Json::array({"/a", 5, "/b"}), not_paths,
       Json::array({"/a", "/b"}), Json::array({"/a", "/b"})},
      {"test_page_operation", op("dialog_open", {{"multiple", true}}), Json::object({{"0", "/a"}}), not_paths,
       Json::array(), Json::array()},
      {"test_page_operation", op("dialog_message", {{"text", "Done"}}), "ok", not_paths, nullptr, nullptr},
      {"pick_folder", Json::object(), Json::array({"/media/a", "/media/b"}), one_path, Json::array({"/media/b"}),
       "/media/b"},
      {"pick_folder", Json::object(), true, not_paths, nullptr, nullptr},
      {"open_file_dialog", Json::object(), Json::array({"/v/a.mp4", nullptr}), not_paths, Json::array({"/v/a.mp4"}),
       Json::array({"/v/a.mp4"})},
  };
  long n = 0;
  for (const auto& c : cases) {
    const auto id = backend->send(c.cmd, c.call);
    dialog_number(*backend, ++n);
    answer(*backend, n, c.bad);
    const std::string error = "dialog " + std::to_string(n) + " stays open: " + c.error;
    const Json refused = backend->wait_line([&](const Json& line) { return line.value("error", "") == error; });
    EXPECT_TRUE(refused["id"].is_null()) << refused.dump();
    answer(*backend, n, c.good);
    EXPECT_EQ(ok_of(backend->wait_reply(id)), c.result) << c.call.dump() << " " << c.bad.dump();
  }
  // Numbers that name no dialog are told as they were sent.
  for (const std::string number : {"9223372036854775808", "18446744073709551615", "-1", "0"}) {
    backend->send_line(R"({"dialogAnswer": {"id": )" + number + R"(, "paths": null}})");
    const std::string error = "no dialog " + number + " is waiting for an answer";
    backend->wait_line([&](const Json& line) { return line.value("error", "") == error; });
  }
}

TEST_F(HeadlessPageOperations, BadArgumentsAndWhatNeedsAWindowAreRefused) {
  auto backend = start("");
  struct Case {
    Json call;
    std::string error;
  };
  const std::vector<Case> cases{
      {op("path", {{"folder", "etc"}}),
       "invalid args `folder` for command `path`: unknown variant `etc`, expected one of `home`, `appData`, "
       "`documents`, `downloads`, `desktop`, `resource`"},
      {op("dialog_save", {{"folder", "out"}}),
       "invalid args `folder` for command `dialog_save`: `out` is not an absolute path"},
      {op("window_title"), "window not found: main"},
      {op("window_set_inner_size", {{"width", 900}, {"height", 600}}), "window not found: main"},
      {op("execute", {{"program", "sh"}}), "operation execute is not granted to the page"},
      {op("open_url", {{"url", "file:///etc/passwd"}}), "URL not allowed to be opened: file:///etc/passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(backend->call("test_page_operation", c.call)), c.error) << c.call.dump();
  // No dialog was put to the client.
  for (const auto& line : backend->lines()) EXPECT_FALSE(line.contains("dialog")) << line.dump();
}

TEST_F(HeadlessPageOperations, RevealGoesToTheFileManagerOnTheSessionBus) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed (apt-get install dbus)";
  FileManagerStandIn file_manager(bus.address());
  ASSERT_TRUE(file_manager.owns_name());
  auto backend = start(bus.address());
  const fs::path item = home / "clips" / "a b.mp4";
  write_file(item, "x");
  EXPECT_TRUE(ok_of(backend->call("test_page_operation", op("reveal_item", {{"path", item.string()}}))).is_null());
  const auto calls = file_manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{"file://" + (home / "clips").string() + "/a%20b.mp4"});
  EXPECT_EQ(opened(), "");
}

// With no file manager on the bus, and with no bus at all, the item's
// folder is opened.
TEST_F(HeadlessPageOperations, WithoutAFileManagerOrABusTheFolderIsOpened) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed (apt-get install dbus)";
  const fs::path item = home / "clips" / "a.mp4";
  write_file(item, "x");
  for (const std::string& address : {bus.address(), std::string()}) {
    auto backend = start(address);
    fs::remove(log);
    EXPECT_TRUE(ok_of(backend->call("test_page_operation", op("reveal_item", {{"path", item.string()}}))).is_null())
        << address;
    EXPECT_EQ(opened(), (home / "clips").string() + "\n") << address;
    EXPECT_EQ(error_of(backend->call("test_page_operation", op("reveal_item", {{"path", (home / "gone.mp4").string()}}))),
              "there is no file or folder to reveal at " + (home / "gone.mp4").string());
  }
}

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// A local program swaps a folder inside the home for a link to a folder
// outside, over and over, while the page reads a file and asks after
// another through that folder: every answer concerns the file that was
// opened, so nothing outside is ever read or said to exist.
TEST_F(HeadlessPageOperations, AFolderSwappedForALinkNeverLeadsOutside) {
  const fs::path race = home / "race";
  const fs::path outside = tmp / "outside";
  write_file(race / "d" / "f", "inside");
  write_file(outside / "f", "OUTSIDE");
  write_file(outside / "only-outside", "x");
  fs::create_directory_symlink(outside, race / "l");
  auto backend = start("");

  FolderSwapper swapper(race / "d", race / "l");
  const std::string file = (race / "d" / "f").string();
  const std::string outside_only = (race / "d" / "only-outside").string();
  constexpr int kCalls = 400;
  std::vector<std::pair<Json, bool>> sent;  // id, whether a read
  for (int i = 0; i < kCalls; ++i) {
    const bool read = i % 2 == 0;
    sent.emplace_back(backend->send("test_page_operation", read ? op("fs_read_open", {{"path", file}})
                                                                 : op("fs_exists", {{"path", outside_only}})),
                      read);
  }
  int inside_reads = 0, refused = 0;
  for (const auto& [id, read] : sent) {
    const Json reply = backend->wait_reply(id);
    if (reply.contains("error")) {
      EXPECT_EQ(reply["error"], "forbidden path: " + (read ? file : outside_only));
      ++refused;
    } else if (read) {
      // The test host names a file handed over by its bytes.
      EXPECT_EQ(ok_of(reply)["handle"], base64("inside")) << "a read handed over a file outside the folders";
      ++inside_reads;
    } else {
      EXPECT_EQ(ok_of(reply), false) << "a file outside the folders was said to exist";
    }
  }
  const long swaps = swapper.stop();
  // The swaps landed while the calls ran: some saw the link, some the folder.
  EXPECT_GT(swaps, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(inside_reads, 0);
}

// ".." after a file's name is resolved by the file system: a file is no
// folder, so nothing is there.
TEST_F(HeadlessPageOperations, DotDotAfterAFileNameFindsNothing) {
  write_file(home / "d" / "f.txt", "x");
  auto backend = start("");
  const std::string after_file = (home / "d" / "f.txt").string() + "/..";
  struct Case {
    Json call;
    Json ok;            // the answer, when not an error
    std::string error;  // else the error
  };
  const std::vector<Case> cases{
      {op("fs_exists", {{"path", after_file}}), false, ""},
      {op("fs_exists", {{"path", (home / "d").string() + "/.."}}), true, ""},
      {op("fs_read_open", {{"path", after_file}}), nullptr, "Not a directory (os error 20)"},
      {op("reveal_item", {{"path", after_file}}), nullptr, "there is no file or folder to reveal at " + after_file},
  };
  for (const auto& c : cases) {
    const Json reply = backend->call("test_page_operation", c.call);
    if (c.error.empty())
      EXPECT_EQ(ok_of(reply), c.ok) << c.call.dump();
    else
      EXPECT_EQ(error_of(reply), c.error) << c.call.dump();
  }
  EXPECT_EQ(opened(), "");
}

}  // namespace
}  // namespace arvelle::test
