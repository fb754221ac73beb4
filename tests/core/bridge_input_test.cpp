// What the headless bridge makes of its input: lines of every shape, deep
// and overlong ones, ids, lines that mix kinds, and memory running out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/headless.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wide_numbers.hpp"

namespace arvelle::test {
namespace {

std::vector<std::string> raw_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line on stdout is one JSON object: an answer, an event or a dialog.
void expect_protocol_lines_only(Headless& app) {
  const std::string out = app.raw_stdout();
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  for (const auto& line : raw_lines(out)) {
    const Json l = Json::parse(line, nullptr, false);
    EXPECT_TRUE(l.is_object() && (l.contains("id") || l.contains("event") || l.contains("dialog")))
        << line.substr(0, 100);
  }
}

// The lines of stdout that answer a call.
std::vector<Json> answers(Headless& app) {
  std::vector<Json> out;
  for (const auto& l : app.lines())
    if (l.is_object() && l.contains("id")) out.push_back(l);
  return out;
}

// The peak and present resident memory of a process, in bytes.
size_t status_kb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

class BridgeInput : public ::testing::Test {
 protected:
  Headless start(std::map<std::string, std::string> extra = {}) {
    auto env = isolated_env(home.path());
    for (auto& [k, v] : extra) env[k] = v;
    return Headless(HeadlessOptions{.binary = ARVELLE_TESTHOST_BIN, .env = env});
  }
  TempDir home;
};

TEST_F(BridgeInput, EveryShapeOfLineIsAnsweredWithProtocolLinesOnly) {
  Headless app = start({{"ARVELLE_HEADLESS_MAX_LINE", "65536"}});
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 37) % 256 == '\n' ? 0 : (i * 37) % 256));

  app.send_raw("{\"id\":1,\"cmd\":\"get_app_data_dir\"}\r\n");
  app.send_raw(garbage + "\n");
  app.send_raw("\n  \t\r\n\r\n");  // blank lines: nothing to answer
  app.send_line(R"({"id":3,"cmd":"test_args","args":{"text":")" + std::string(70000, 'x') + R"(","count":1}})");
  // One line in many reads.
  const std::string split = R"({"id":4,"cmd":"test_args","args":{"text":")" + std::string(5000, 's') + R"(","count":2}})";
  for (size_t off = 0; off < split.size(); off += 97) {
    app.send_raw(std::string_view(split).substr(off, 97));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  app.send_raw("\n");
  app.send_raw(std::string("\x00\xff\xfe{]\n", 6));
  // The last line has no line feed.
  app.send_raw(R"({"id":"last","cmd":"get_app_data_dir"})");
  app.close_input();
  const auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  EXPECT_TRUE(ok_of(app.wait_reply(1)).is_string());
  EXPECT_EQ(ok_of(app.wait_reply(4))["text"], std::string(5000, 's'));
  EXPECT_TRUE(ok_of(app.wait_reply("last")).is_string());
  std::vector<std::string> null_id_errors;
  for (const auto& a : answers(app))
    if (a["id"].is_null()) null_id_errors.push_back(error_of(a));
  EXPECT_EQ(null_id_errors, (std::vector<std::string>{"the line is not valid JSON",
                                                      "the line is longer than 65536 bytes",
                                                      "the line is not valid JSON"}));
  EXPECT_EQ(answers(app).size(), 6u);
  expect_protocol_lines_only(app);
}

TEST_F(BridgeInput, A64MegabyteArgumentReachesTheCommandWhole) {
  Headless app = start();
  std::string text(64 << 20, 'a');
  for (size_t i = 0; i < text.size(); i += 1009) text[i] = static_cast<char>('a' + i % 26);
  text.replace(1000, 8, "\xC3\xA9\\\"\\u20AC");
  const auto reply = app.call("test_args", {{"text", Json::parse("\"" + text + "\"")}, {"count", 1}});
  EXPECT_TRUE(ok_of(reply)["text"] == Json::parse("\"" + text + "\""));
  expect_protocol_lines_only(app);
}

TEST_F(BridgeInput, AnOverlongLineIsDroppedAsItArrivesNotHeldWhole) {
  Headless app = start({{"ARVELLE_HEADLESS_MAX_LINE", "1048576"}});
  ASSERT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());
  const size_t before = status_kb(app.pid(), "VmRSS");
  const std::string chunk(1 << 20, 'x');
  app.send_raw(R"({"id":1,"cmd":"test_args","args":{"text":")");
  for (int i = 0; i < 256; ++i) app.send_raw(chunk);
  app.send_raw("\"}}\n");
  EXPECT_EQ(error_of(app.wait_line([](const Json& l) { return l.contains("id") && l["id"].is_null(); })),
            "the line is longer than 1048576 bytes");
  EXPECT_LT(status_kb(app.pid(), "VmHWM"), before + (64u << 20));
  EXPECT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());
  expect_protocol_lines_only(app);
}

TEST_F(BridgeInput, DeepLinesAreRefusedAndTheBridgeGoesOn) {
  Headless app = start();
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deeper = "the line nests arrays or objects deeper than 512 levels";
  struct Case {
    std::string line;
    Json id;
    std::string error;  // empty: answered ok
  };
  const std::vector<Case> cases{
      {R"({"id":1,"cmd":"nope","args":)" + nested(90000) + "}", 1, deeper},
      {R"({"cmd":"get_app_data_dir","id":)" + nested(52000) + "}", nullptr, deeper},
      {R"({"id":3,"cmd":"save_app_settings","args":{"settings":{"theme":)" + nested(20000) + "}}}", 3, deeper},
      {R"({"id":4,"cmd":"test_args","args":{"text":"a","count":1,"unused":)" + nested(511) + "}}", 4, deeper},
      // The whole line at the bound: the object, `args` and 510 arrays.
      {R"({"id":5,"cmd":"test_args","args":{"text":"a","count":1,"unused":)" + nested(510) + "}}", 5, ""},
      {nested(100000), nullptr, deeper},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    app.send_line(c.line);
    // A call after each: the bridge still serves, and the answer just
    // before its own is the deep line's.
    const std::string after = "after" + std::to_string(i);
    app.send_line(R"({"id":")" + after + R"(","cmd":"get_app_data_dir"})");
    EXPECT_TRUE(ok_of(app.wait_reply(after)).is_string());
    const auto lines = app.lines();
    const auto at = std::find_if(lines.begin(), lines.end(), [&](const Json& l) { return l["id"] == after; });
    ASSERT_NE(at, lines.begin());
    const Json& reply = *(at - 1);
    EXPECT_EQ(reply["id"], c.id) << c.line.substr(0, 60);
    EXPECT_EQ(error_of(reply), c.error) << c.line.substr(0, 60);
  }
  // Nothing of the refused settings reached the disk.
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "com.tandrel.arvelle" / "settings.json"));
  expect_protocol_lines_only(app);
}

TEST_F(BridgeInput, IdsComeBackAsTheyWereSent) {
  Headless app = start();
  const std::vector<std::string> ids{"123456789012345678901234567890", "18446744073709551616", "1.50", "-0",
                                     "1e2", R"("\u00e9")", R"([1, {"k":2.0}])", "null", "7"};
  for (const auto& id : ids) app.send_line(R"({"id":)" + id + R"(,"cmd":"get_app_data_dir"})");
  app.send_line(R"({"id":"end","cmd":"get_app_data_dir"})");
  app.wait_reply("end");
  const auto lines = raw_lines(app.raw_stdout());
  ASSERT_EQ(lines.size(), ids.size() + 1);
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(lines[i].rfind(R"({"id":)" + ids[i] + R"(,"ok":")", 0), 0u) << lines[i];
}

TEST_F(BridgeInput, AnyCountOfNumbersWithWideDigitsOrExponentsIsRead) {
  Headless app = start();
  const std::string dbl_max = largest_double_in_full();
  const std::string id = wide_numbers_array(10000);
  app.send_line(R"({"id":)" + id + R"(,"cmd":"test_args","args":{"text":"a","count":)" + dbl_max +
                R"(,"unused":)" + id + "}}");
  app.send_line(R"({"id":"end","cmd":"get_app_data_dir"})");
  app.wait_reply("end");
  const auto lines = raw_lines(app.raw_stdout());
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = R"({"id":)" + id + R"(,"ok":)";
  ASSERT_TRUE(lines[0].starts_with(head)) << lines[0].substr(0, 200);
  const Json answer = Json::parse(lines[0].substr(head.size(), lines[0].size() - head.size() - 1));
  EXPECT_EQ(answer["count"], 1.7976931348623157e308);
  EXPECT_EQ(answer["text"], "a");
}

TEST_F(BridgeInput, ANonBlockingInputWithNothingInItYetIsWaitedOn) {
  auto env = isolated_env(home.path());
  Headless app(HeadlessOptions{.binary = ARVELLE_TESTHOST_BIN, .env = env, .nonblocking_input = true});
  // The first line goes only once the bridge has found nothing to read:
  // it enlarges the pipe as it starts reading, then ends or sleeps. (The
  // limit guards against a hang; it is no speed goal.)
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!process_gone(app.pid()) && std::chrono::steady_clock::now() < limit &&
         !(fcntl(app.input_fd(), F_GETPIPE_SZ) == (1 << 20) && all_threads_sleep(app.pid())))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(process_gone(app.pid())) << "the bridge ended having read nothing";
  EXPECT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());
  app.close_input();
  const auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(BridgeInput, TheLineBoundFromTheEnvironmentIsTakenFromOneByteTo512MiB) {
  const size_t usual = size_t{512} << 20;
  struct Case {
    std::string value;
    size_t bound;
    bool ignored;  // said so on standard error
  };
  const std::vector<Case> cases{
      {"1", 1, false},           {"100", 100, false},         {"536870912", usual, false},
      {"0", usual, true},        {"-5", usual, true},         {"100abc", usual, true},
      {"536870913", usual, true}, {"18446744073709551611", usual, true}, {"+100", usual, true},
      {" 100", usual, true},
  };
  // Started together: each one's start-up is long beside what is asked.
  std::vector<std::unique_ptr<Headless>> apps;
  for (const auto& c : cases) {
    auto env = isolated_env(home.path());
    env["ARVELLE_HEADLESS_MAX_LINE"] = c.value;
    apps.push_back(std::make_unique<Headless>(HeadlessOptions{.binary = ARVELLE_TESTHOST_BIN, .env = env}));
  }
  std::string padded = R"({"id":1,"cmd":"get_app_data_dir"})";
  padded.resize(1000, ' ');
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Headless& app = *apps[i];
    if (c.bound < padded.size()) {
      app.send_line(std::string(c.bound + 1, ' '));
      EXPECT_EQ(error_of(app.wait_line([](const Json& l) { return l.contains("id"); })),
                "the line is longer than " + std::to_string(c.bound) + " bytes")
          << c.value;
    } else {
      app.send_line(padded);
      EXPECT_TRUE(ok_of(app.wait_reply(1)).is_string()) << c.value;
    }
    app.close_input();
    ASSERT_TRUE(app.wait_exit()) << c.value;
    const std::string warning = "Warning: ignoring ARVELLE_HEADLESS_MAX_LINE=\"" + c.value +
                                "\": it must be 1 to 536870912 bytes; lines are bounded at 536870912 bytes\n";
    EXPECT_EQ(app.stderr_text().find(warning) != std::string::npos, c.ignored) << c.value << ": " << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("ARVELLE_HEADLESS_MAX_LINE") == app.stderr_text().rfind("ARVELLE_HEADLESS_MAX_LINE"),
              true)
        << "said more than once: " << app.stderr_text();
  }
}

TEST_F(BridgeInput, ALineOfTwoKindsOrABadDialogAnswerIsAnswered) {
  Headless app = start();
  // Quit is not run: the call is answered and the bridge serves on.
  app.send_line(R"({"id":5,"cmd":"get_app_data_dir","menu":"quit"})");
  EXPECT_EQ(error_of(app.wait_reply(5)), "the line must carry only one of `cmd`, `menu` and `dialogAnswer`");
  app.send_line(R"({"id":6,"menu":"quit","dialogAnswer":{"id":1,"paths":null}})");
  EXPECT_FALSE(error_of(app.wait_reply(6)).empty());
  EXPECT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());

  for (const char* line : {R"({"dialogAnswer":5})", R"({"dialogAnswer":{"id":"1"}})", R"({"dialogAnswer":{}})",
                           R"({"dialogAnswer":{"id":42,"paths":["/a"]}})"})
    app.send_line(line);
  app.send_line(R"({"id":"end","cmd":"get_app_data_dir"})");
  app.wait_reply("end");
  std::vector<std::string> errors;
  for (const auto& a : answers(app))
    if (a["id"].is_null()) errors.push_back(error_of(a));
  ASSERT_EQ(errors.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(errors[i], "`dialogAnswer` must be an object with an integer `id`");
  EXPECT_EQ(errors[3], "no dialog 42 is waiting for an answer");
  app.close_input();
  const auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

#if defined(__SANITIZE_ADDRESS__)
#define ARVELLE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARVELLE_UNDER_ASAN 1
#endif
#endif

TEST_F(BridgeInput, RunningOutOfMemoryIsAnsweredAndTheBridgeGoesOn) {
#ifdef ARVELLE_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer needs an address space without limit";
#endif
  // One malloc arena: threads then take no more than their stacks, and
  // what is left for the calls below is known well enough.
  Headless app = start({{"ARVELLE_TESTHOST_SPARE_ADDRESS_SPACE", std::to_string(512u << 20)},
                        {"MALLOC_ARENA_MAX", "1"}});
  // The keyring's first use starts GLib's own threads, whose creation ends
  // the process when it fails; they are made before memory gets short.
  ok_of(app.call("get_api_key_from_keychain"));
  // A job that asks for too much.
  EXPECT_EQ(error_of(app.call("test_allocate", {{"bytes", 4e9}})), "Task error: task panicked: std::bad_alloc");
  // An answer that fits in memory once but not twice: it is written out as
  // it is serialised, never copied as text.
  // Some hundreds of megabytes each way take a while on a loaded machine.
  constexpr auto kLarge = std::chrono::seconds(240);
  const Json big = app.call("test_big_result", {{"bytes", 300e6}}, kLarge);
  ASSERT_TRUE(big.contains("ok")) << big.dump().substr(0, 100);
  EXPECT_EQ(big["ok"].get_ref<const std::string&>().size(), 300'000'000u);
  // A line too large to be read.
  app.send_raw(R"({"id":"huge","cmd":"test_args","args":{"count":1,"text":")");
  const std::string chunk(1 << 20, 'h');
  for (int i = 0; i < 400; ++i) app.send_raw(chunk);
  app.send_raw("\"}}\n");
  const Json huge = app.wait_line(
      [](const Json& l) { return l.contains("id") && (l["id"].is_null() || l["id"] == "huge"); }, kLarge);
  EXPECT_EQ(error_of(huge), "out of memory");
  // The bridge serves on and ends as usual.
  EXPECT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());
  EXPECT_EQ(ok_of(app.call("test_allocate", {{"bytes", 1000}})), 1000);
  app.close_input();
  const auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << app.stderr_text();
  expect_protocol_lines_only(app);
}

TEST_F(BridgeInput, AFloodUnderAnAddressSpaceLimitIsAnsweredInFull) {
#ifdef ARVELLE_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer needs an address space without limit";
#endif
  // Room for a few dozen thread stacks only; every call asks for a thread.
  Headless app = start({{"ARVELLE_TESTHOST_SPARE_ADDRESS_SPACE", std::to_string(768u << 20)}});
  std::vector<Json> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(app.send("test_allocate_and_hold", {{"bytes", 1 << 20}, {"ms", 1500}}));
  int held = 0, not_started = 0;
  std::vector<std::string> other;
  for (const auto& id : ids) {
    const Json reply = app.wait_reply(id);
    if (reply.contains("ok"))
      ++held;
    else if (error_of(reply).rfind("Task error: task could not be started: ", 0) == 0)
      ++not_started;
    else
      other.push_back(error_of(reply));
  }
  // Calls that got a thread had the memory they asked for.
  EXPECT_TRUE(other.empty()) << other.size() << " calls failed otherwise, the first: " << other.front();
  EXPECT_GT(held, 0);
  EXPECT_GT(not_started, 0);
  // The keyring's first use, which starts GLib's threads, still has room.
  EXPECT_EQ(ok_of(app.call("get_api_key_from_keychain")), "");
  app.close_input();
  const auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << app.stderr_text();
  expect_protocol_lines_only(app);
}

TEST_F(BridgeInput, ALargeAnswerGivesItsMemoryBackOnceItHasGone) {
#ifdef ARVELLE_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory in quarantine";
#endif
  Headless app = start();
  ASSERT_TRUE(ok_of(app.call("get_app_data_dir")).is_string());
  const size_t idle = status_kb(app.pid(), "VmRSS");
  // Some 90 MB of answer, made of a million small records (as a caption
  // fetch answers its cues), takes some 350 MB more while it is made.
  for (int i = 0; i < 2; ++i) {
    const Json records = ok_of(app.call("test_many_records", {{"count", 1000000}}));
    ASSERT_EQ(records.size(), 1000000u);
    // Given back just after the answer went; the limit guards against a
    // hang and is no speed goal.
    const size_t near_idle = idle + (150u << 20);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status_kb(app.pid(), "VmRSS") > near_idle && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(status_kb(app.pid(), "VmRSS"), near_idle) << "idle " << (idle >> 20) << " MB, answer " << i;
  }
}

}  // namespace
}  // namespace arvelle::test
