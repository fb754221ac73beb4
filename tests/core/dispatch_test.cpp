// The command dispatch, driven through the real headless process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {
namespace {

class DispatchTest : public ::testing::Test {
 protected:
  // Declared before `app`: members are built in declaration order, and `app`'s environment is made
  // from this directory's path.
  TempDir home;
  // Each test gets its own process, started with an environment confined to the fresh home above.
  Headless app{HeadlessOptions{.binary = ARVELLE_TESTHOST_BIN, .env = isolated_env(home.path())}};
};

TEST_F(DispatchTest, UnknownOrWronglyCasedNamesAreNotFound) {
  // Each name differs from a real command only by case, one letter, or is empty or a single
  // character; the lookup must match exactly.
  for (const char* name : {"Get_app_settings", "get_app_Settings", "GET_APP_SETTINGS", "get_app_setting", "", "x"}) {
    // Arguments are not looked at for an unknown name.
    auto reply = app.call(name, Json{{"settings", 5}});
    // For the empty name the expected text is "command  not found", with two spaces.
    EXPECT_EQ(error_of(reply), std::string("command ") + name + " not found") << name;
  }
  // Not even the shape of the arguments is looked at.
  int n = 100;
  // Raw text, so that arguments that are not objects can be sent at all.
  for (const std::string args : {"[1]", "\"text\"", "null", "7"}) {
    // Ids run 101 and 102, then 103 and 104, and so on, so no two calls share an id.
    const int unknown = ++n, known = ++n;
    app.send_line(R"({"id":)" + std::to_string(unknown) + R"(,"cmd":"Get_app_data_dir","args":)" + args + "}");
    EXPECT_EQ(error_of(app.wait_reply(unknown)), "command Get_app_data_dir not found") << args;
    app.send_line(R"({"id":)" + std::to_string(known) + R"(,"cmd":"get_app_data_dir","args":)" + args + "}");
    // The same shapes under a known name are refused, so the name is looked up before the
    // arguments are checked.
    EXPECT_EQ(error_of(app.wait_reply(known)), "`args` must be a JSON object") << args;
  }
}

TEST_F(DispatchTest, RequiredKeysMustBePresentNonNullAndOfTheirType) {
  struct Case {
    Json args;
    std::string key;       // key named in the rejection
    std::string contains;  // part of the rejection
  };
  // A null value counts as missing, not as a wrong type.
  const std::vector<Case> cases{
      {Json::object(), "text", "missing required key text"},
      {{{"text", nullptr}, {"count", 1}}, "text", "missing required key text"},
      {{{"text", 5}, {"count", 1}}, "text", "invalid type"},
      {{{"text", "a"}}, "count", "missing required key count"},
      {{{"text", "a"}, {"count", "10"}}, "count", "invalid type"},
      {{{"text", "a"}, {"count", 1}, {"flag", "yes"}}, "flag", "invalid type"},
      {{{"text", "a"}, {"count", 1}, {"names", {"x", 2}}}, "names", "invalid type"},
      // The first bad key stops decoding: `count` is not reached.
      {{{"text", false}, {"count", "bad"}}, "text", "invalid type"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(app.call("test_args", c.args));
    // A rejection must name the key in backticks, the command and the kind of fault.
    EXPECT_NE(error.find("`" + c.key + "`"), std::string::npos) << c.args.dump() << " -> " << error;
    EXPECT_NE(error.find("test_args"), std::string::npos) << error;
    EXPECT_NE(error.find(c.contains), std::string::npos) << c.args.dump() << " -> " << error;
  }
}

TEST_F(DispatchTest, NumbersOptionalsAndExtraKeys) {
  struct Case {
    Json args;
    Json expected;
  };
  // `count` always comes back as a double (10 becomes 10.0), absent optionals come back null, and
  // the `unused` key is dropped from the answer.
  const std::vector<Case> cases{
      {{{"text", "a"}, {"count", 10}}, {{"text", "a"}, {"count", 10.0}, {"flag", nullptr}, {"names", nullptr}}},
      {{{"text", "a"}, {"count", 10.0}}, {{"text", "a"}, {"count", 10.0}, {"flag", nullptr}, {"names", nullptr}}},
      {{{"text", "a"}, {"count", -2.5}, {"flag", nullptr}, {"names", nullptr}},
       {{"text", "a"}, {"count", -2.5}, {"flag", nullptr}, {"names", nullptr}}},
      {{{"text", ""}, {"count", 0}, {"flag", true}, {"names", {"x", "y"}}, {"unused", {{"deep", 1}}}},
       {{"text", ""}, {"count", 0.0}, {"flag", true}, {"names", {"x", "y"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok_of(app.call("test_args", c.args)), c.expected) << c.args.dump();
}

TEST_F(DispatchTest, AnExceptionInABlockingJobGivesTheRowsJoinFailureAnswer) {
  // The rows differ only in how a task's exception is answered: with a "Task error: " prefix, the
  // bare message, a fixed `{"ok":false}` answer, or an empty string with the failure written to
  // stderr.
  EXPECT_EQ(error_of(app.call("test_join_reject")), "Task error: task panicked: boom");
  EXPECT_EQ(error_of(app.call("test_join_bare")), "task panicked: boom");
  EXPECT_EQ(ok_of(app.call("test_join_answer")), (Json{{"ok", false}}));
  EXPECT_EQ(ok_of(app.call("test_join_log")), "");
  EXPECT_EQ(error_of(app.call("test_async_throw")), "task panicked: boom");
  // The process is still serving.
  EXPECT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());
  // Stderr is read once the process has ended, so the logged line cannot still be on its way.
  app.close_input();
  ASSERT_TRUE(app.wait_exit());
  EXPECT_NE(app.stderr_text().find("Keychain task join error: task panicked: boom\n"), std::string::npos)
      << app.stderr_text();
}

TEST_F(DispatchTest, ATaskThatGetsNoThreadIsAnsweredAsTheRowSays) {
  // Every pool thread is busy, and no further thread can be started.
  ASSERT_TRUE(ok_of(app.call("test_occupy_pool")).contains("holding"));

  const std::string not_started = "task could not be started: ";
  // `rfind(x, 0) == 0` is a prefix test; the detail after the prefix is not fixed.
  EXPECT_EQ(error_of(app.call("test_join_reject")).rfind("Task error: " + not_started, 0), 0u);
  EXPECT_EQ(error_of(app.call("test_join_bare")).rfind(not_started, 0), 0u);
  EXPECT_EQ(ok_of(app.call("test_join_answer")), (Json{{"ok", false}}));
  EXPECT_EQ(error_of(app.call("test_async_throw")).rfind(not_started, 0), 0u);
  // Settings are still answered while no task thread can be had.
  EXPECT_EQ(ok_of(app.call("get_app_settings"))["google_grants_split"], true);
  EXPECT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());

  // Released threads serve the next calls.
  ASSERT_EQ(ok_of(app.call("test_release")), nullptr);
  // The same row now gets a thread again and reports the exception as before.
  EXPECT_EQ(error_of(app.call("test_join_reject")), "Task error: task panicked: boom");
  app.close_input();
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(DispatchTest, BlockingCommandsRunAtTheSameTime) {
  std::vector<Json> ids;
  // Four 400 ms sleeps are sent before any answer is awaited.
  for (int i = 0; i < 4; ++i) ids.push_back(app.send("test_sleep", {{"ms", 400}}));
  std::vector<Json> spans;
  for (const auto& id : ids) spans.push_back(ok_of(app.wait_reply(id)));
  // Every job started before any other job ended: none waited for another.
  long latest_start = 0, earliest_end = std::numeric_limits<long>::max();
  for (const auto& s : spans) {
    latest_start = std::max(latest_start, s["start_us"].get<long>());
    earliest_end = std::min(earliest_end, s["end_us"].get<long>());
  }
  // For example, starts at 0 to 10 ms and ends near 400 ms pass; jobs run one after another would
  // start the fourth after the first ended.
  EXPECT_LT(latest_start, earliest_end);
}

TEST_F(DispatchTest, SyncCommandsRunInArrivalOrderAndBadLinesAreAnswered) {
  app.send_line(R"({"id":"a","cmd":"test_sync_sleep","args":{"ms":200}})");
  // This line and the next carry no id, so they are answered with a null id: the two counted
  // below.
  app.send_line("this is not json");
  app.send_line(R"([1,2])");
  // These three carry an id but no command, a non-string command, or array arguments, and are
  // answered under that id; with `a`, `b` and the two null ids they make the seven replies.
  app.send_line(R"({"id":7,"args":{}})");
  app.send_line(R"({"id":8,"cmd":5})");
  app.send_line(R"({"id":9,"cmd":"get_app_data_dir","args":[1]})");
  app.send_line(R"({"id":"b","cmd":"get_app_data_dir"})");
  app.wait_reply("b");
  std::vector<Json> replies;
  for (const auto& l : app.lines())
    if (l.contains("id")) replies.push_back(l);
  ASSERT_EQ(replies.size(), 7u);
  // The bad lines are answered as they are read; the two commands in order.
  std::vector<Json> command_ids;
  for (const auto& r : replies)
    if (r["id"] == "a" || r["id"] == "b") command_ids.push_back(r["id"]);
  EXPECT_EQ(command_ids, (std::vector<Json>{"a", "b"}));
  int null_ids = 0;
  for (const auto& r : replies) {
    if (r["id"].is_null()) {
      ++null_ids;
      EXPECT_TRUE(r.contains("error"));
    }
  }
  EXPECT_EQ(null_ids, 2);
  for (Json id : {Json(7), Json(8), Json(9)}) EXPECT_FALSE(error_of(app.wait_reply(id)).empty());
}

TEST_F(DispatchTest, EndOfInputAnswersRunningCommandsThenExitsZero) {
  auto slow = app.send("test_sleep", {{"ms", 300}});
  // Not awaited: its event must still reach stdout before the process ends.
  app.send("test_emit", {{"name", "arv://video-progress"}, {"value", 5}});
  app.close_input();
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The answer is looked for after exit, so it was written before the process ended.
  EXPECT_TRUE(ok_of(app.wait_reply(slow)).contains("end_us"));
  auto event = app.wait_line([](const Json& l) { return l.contains("event"); });
  // The emitted integer 5 comes back as 5.0 in the payload.
  EXPECT_EQ(event, (Json{{"event", "arv://video-progress"}, {"payload", {{"value", 5.0}}}}));
  // Every line on stdout is one JSON object.
  for (const auto& l : app.lines()) EXPECT_TRUE(l.is_object()) << l.dump();
}

TEST(AppDataDir, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir home;
  // The two bytes in the middle of the name are not valid UTF-8.
  const std::string data = (home / "d\xC0\xAF" "e").string();
  auto env = isolated_env(home.path());
  env["XDG_DATA_HOME"] = data;
  Headless app(HeadlessOptions{.env = env});
  // Each invalid byte becomes one replacement character, `EF BF BD`, in the answered path.
  EXPECT_EQ(ok_of(app.call("get_app_data_dir")),
            (home / "d\xEF\xBF\xBD\xEF\xBF\xBD" "e" / "com.tandrel.arvelle").string());
  // Asking for the directory does not create it under the raw name.
  EXPECT_FALSE(std::filesystem::exists(data));
}

}  // namespace
}  // namespace arvelle::test
