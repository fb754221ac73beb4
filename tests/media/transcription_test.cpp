// The transcription sidecar's health check and runs, with small test
// sidecars written into a temporary resource folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "media/transcription.hpp"
#include "media_support.hpp"

namespace arvelle::test {
namespace {

using namespace std::chrono_literals;

// Each case parses a sidecar output with the default model "base" and compares the re-serialised
// result, or the error text, as a string, so defaults and key order are both checked. An empty
// segments list gains duration_ms 0, language_code "unknown" and model "base". Values of the wrong
// type, such as a fractional or negative number, a non-object segment, a number as text or a null
// model, fall back to zero, empty or the default for that field. An empty language_code string is
// kept as given. Segments that are not an array, are missing, or sit inside a top-level array all
// give "Missing segments array".
TEST(ParseTranscriptionOutput, DefaultsAndShapes) {
  struct Case {
    std::string output;
    std::string expected;  // the result as JSON, or the message
  } cases[] = {
      {R"({"segments":[]})", R"({"segments":[],"duration_ms":0,"language_code":"unknown","model":"base"})"},
      {R"( {"segments":[{"start_ms":10,"end_ms":20,"text":"hi"}],"duration_ms":99,"language_code":"","model":"x"} )",
       R"({"segments":[{"start_ms":10,"end_ms":20,"text":"hi"}],"duration_ms":99,"language_code":"","model":"x"})"},
      {R"({"segments":[{"start_ms":1500.5,"end_ms":-2},7,{"text":3}],"duration_ms":-1,"language_code":1,"model":null})",
       R"({"segments":[{"start_ms":0,"end_ms":0,"text":""},{"start_ms":0,"end_ms":0,"text":""},)"
       R"({"start_ms":0,"end_ms":0,"text":""}],"duration_ms":0,"language_code":"unknown","model":"base"})"},
      {R"({"segments":{}})", "Missing segments array"},
      {R"({"text":"no segments"})", "Missing segments array"},
      {R"([{"segments":[]}])", "Missing segments array"},
  };
  for (const auto& c : cases) {
    auto result = parse_transcription_output(c.output, "base");
    // The ternary takes the serialised value on success and the message on failure, so one column
    // of expected strings covers both outcomes.
    EXPECT_EQ(result ? to_json(*result).dump() : result.error(), c.expected) << c.output;
  }
  // The output must be exactly one JSON document. A log line before it, text after it, or nothing
  // at all make the JSON parser fail, and its message is passed on behind a fixed prefix, so only
  // that prefix is checked.
  for (const char* bad : {"loading model\n{\"segments\":[]}", "{\"segments\":[]} trailing", ""}) {
    auto result = parse_transcription_output(bad, "base");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to parse transcription output: [json.exception.parse_error"))
        << result.error();
  }
}

// Gives each test its own HeadlessHome. The sidecar lives at a fixed place under its resources
// folder, and install replaces that file with the given shell body through write_script.
class Sidecar : public ::testing::Test {
 protected:
  fs::path program() const { return home.resources / "sidecars" / "transcribe" / "transcribe"; }
  void install(const std::string& body) { write_script(program(), body); }

  HeadlessHome home;
};

// The script in the second case exits 0 only when called with exactly --health, and what it writes
// to stderr is ignored on success. A non-zero exit with empty stderr gives a generic message,
// while stderr text is trimmed and used as the error. A sidecar killed by a signal also gets the
// generic message. python_version stays null in every case.
TEST_F(Sidecar, HealthCheck) {
  struct Case {
    std::optional<std::string> script;  // none: no sidecar installed
    std::string expected;
  } cases[] = {
      {std::nullopt, R"({"available":false,"error":"Transcription sidecar not found: )" + program().string() +
                         R"(","python_version":null})"},
      {"[ \"$*\" = --health ] || exit 9\necho 'loading' >&2\n", R"({"available":true,"error":null,"python_version":null})"},
      {"exit 3\n", R"({"available":false,"error":"Transcription sidecar reported an error","python_version":null})"},
      {"printf '  model missing \\n' >&2\nexit 2\n", R"({"available":false,"error":"model missing","python_version":null})"},
      {"kill -9 $$\n", R"({"available":false,"error":"Transcription sidecar reported an error","python_version":null})"},
  };
  for (const auto& c : cases) {
    // The previous case's script is removed first, so the nullopt case really has no sidecar, and
    // each case gets a fresh backend.
    fs::remove(program());
    if (c.script) install(*c.script);
    Headless app(home.options());
    EXPECT_EQ(ok_of(app.call("check_whisper")).dump(), c.expected) << c.script.value_or("(none)");
    EXPECT_NE(app.raw_stdout().find(c.expected), std::string::npos);  // keys in their order
  }

  // Present but not runnable, and a folder in its place.
  install("exit 0\n");
  // Dropping execute permission leaves the file present, so the failure comes from starting it.
  // The health check reports it inside an ok reply as a run failure, while transcribe_audio fails
  // the whole call with a spawn error; both carry the OS message with errno 13.
  fs::permissions(program(), fs::perms::owner_read | fs::perms::owner_write);
  {
    Headless app(home.options());
    EXPECT_EQ(ok_of(app.call("check_whisper"))["error"],
              "Failed to run transcription sidecar: Permission denied (os error 13)");
    EXPECT_EQ(error_of(app.call("transcribe_audio", {{"audioPath", "a.wav"}})),
              "Failed to spawn transcription sidecar: Permission denied (os error 13)");
  }
  fs::remove(program());
  // A directory at the program's path is reported like a missing sidecar, not as a run failure.
  fs::create_directories(program());
  Headless app(home.options());
  EXPECT_EQ(ok_of(app.call("check_whisper"))["error"], "Transcription sidecar not found: " + program().string());
}

// The echo script reflects "$*", so the segment text shows the argument list. A null model becomes
// "base", passed as --audio-path <path> --model base, and the path is passed unchanged even with a
// space or a leading dash. The model, language and duration the sidecar reports win over the
// requested model. An empty model is passed as a fourth, empty argument and reported as model "".
TEST_F(Sidecar, Transcription) {
  // Answers with its own arguments as the text of one segment.
  const std::string echo_args = "printf '{\"segments\":[{\"start_ms\":0,\"end_ms\":5,\"text\":\"%s\"}]}' \"$*\"\n";
  struct Case {
    std::optional<std::string> script;
    Json args;
    // Set only for runs expected to succeed; when empty, error holds the expected message.
    std::optional<Json> result;
    // Matched exactly unless it ends in ": ", in which case only the prefix is checked, because
    // the rest is the parser's own text or an empty stderr. Valid output from a sidecar that exits
    // 1 is still rejected with the exit code and trimmed stderr, and a sidecar killed by a signal
    // reports "exit unknown".
    std::string error;
  } cases[] = {
      {echo_args, {{"audioPath", "/a b.wav"}, {"model", nullptr}},
       Json::parse(R"({"segments":[{"start_ms":0,"end_ms":5,"text":"--audio-path /a b.wav --model base"}],
                       "duration_ms":0,"language_code":"unknown","model":"base"})"),
       ""},
      {echo_args, {{"audioPath", "-x.wav"}},
       Json::parse(R"({"segments":[{"start_ms":0,"end_ms":5,"text":"--audio-path -x.wav --model base"}],
                       "duration_ms":0,"language_code":"unknown","model":"base"})"),
       ""},
      {"printf '{\"segments\":[],\"model\":\"tiny.en\",\"language_code\":\"en\",\"duration_ms\":1234}'\n",
       {{"audioPath", "a.wav"}, {"model", "small"}},
       Json::parse(R"({"segments":[],"duration_ms":1234,"language_code":"en","model":"tiny.en"})"), ""},
      {"[ \"$4\" = \"\" ] && [ $# = 4 ] && echo '{\"segments\":[]}'\n", {{"audioPath", "a.wav"}, {"model", ""}},
       Json::parse(R"({"segments":[],"duration_ms":0,"language_code":"unknown","model":""})"), ""},
      {"echo 'loading model'\necho '{\"segments\":[]}'\n", {{"audioPath", "a.wav"}}, std::nullopt,
       "Failed to parse transcription output: "},
      {"echo '{\"segments\":{}}'\n", {{"audioPath", "a.wav"}}, std::nullopt, "Missing segments array"},
      {"echo '{\"segments\":[]}'\nprintf '  bad audio \\n' >&2\nexit 1\n", {{"audioPath", "a.wav"}}, std::nullopt,
       "Transcription failed (exit 1): bad audio"},
      {"kill -9 $$\n", {{"audioPath", "a.wav"}}, std::nullopt, "Transcription failed (exit unknown): "},
      {std::nullopt, {{"audioPath", "a.wav"}}, std::nullopt, "Transcription sidecar not found: " + program().string()},
  };
  for (const auto& c : cases) {
    fs::remove(program());
    if (c.script) install(*c.script);
    Headless app(home.options());
    const auto reply = app.call("transcribe_audio", c.args);
    if (c.result) {
      EXPECT_EQ(ok_of(reply), *c.result) << c.script.value_or("(none)");
    } else {
      EXPECT_TRUE(error_of(reply).starts_with(c.error)) << error_of(reply);
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(error_of(reply), c.error);
      }
    }
  }
  // The raw stdout check shows the reply was written with segments first and then duration_ms,
  // language_code and model in that order, which the Json equality above cannot see.
  install(echo_args);
  Headless app(home.options());
  ok_of(app.call("transcribe_audio", {{"audioPath", "a.wav"}}));
  EXPECT_NE(app.raw_stdout().find(R"({"segments":[{"start_ms":0,"end_ms":5,"text":")"), std::string::npos);
  EXPECT_NE(app.raw_stdout().find(R"(],"duration_ms":0,"language_code":"unknown","model":"base"})"),
            std::string::npos);
}

// What Quit does to the sidecar registry: take the list and kill. The run
// answers the cancellation, and the sidecar's helper in its group is gone.
TEST_F(Sidecar, QuitTakingTheSidecarCancelsTheRun) {
  // The script starts a background sleep, writes its pid beside the script as "$0.helper" and
  // waits, so the sidecar keeps running with a child the test can look for later.
  install("sleep 1000 &\necho $! > \"$0.helper\"\nwait\n");
  TestApp t(home.resources);
  // transcribe_audio runs on another thread against the TestApp's app, so the test can reach the
  // sidecar registry while the run blocks.
  auto running = std::async(std::launch::async, [&] { return transcribe_audio(t.app, "a.wav", std::nullopt); });
  const auto helper_file = program().string() + ".helper";
  // Waits until the sidecar is registered and the helper pid has been written. Without this,
  // take_all could find an empty list, or the kill could land before the helper exists.
  while (t.sidecars().size() == 0 || !fs::exists(helper_file) || read_file(helper_file).empty())
    std::this_thread::sleep_for(5ms);
  const pid_t helper = std::stoi(read_file(helper_file));
  // take_all empties the registry and hands back the children, as Quit does, and every kill must
  // succeed.
  for (auto& child : t.sidecars().take_all()) ASSERT_TRUE(child->kill());
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto done = running.get();
  ASSERT_FALSE(done);
  // The run must end with the cancellation error, not an exit-code error.
  EXPECT_EQ(done.error(), kTranscriptionCancelled);
  // Polls for up to 2000 × 5 ms, that is 10 s. The helper goes away only if the kill reached the
  // group the sidecar runs in, not just the sidecar's shell.
  for (int i = 0; i < 2000 && !process_gone(helper); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(process_gone(helper));
}

TEST_F(Sidecar, QuitDuringTranscription) {
  // Also records the sidecar's own pid ("$$"), so both the sidecar and its background helper can
  // be checked after quit.
  install("echo $$ > \"$0.pid\"\nsleep 1000 &\necho $! > \"$0.helper\"\nwait\n");
  Headless app(home.options());
  const auto id = app.send("transcribe_audio", {{"audioPath", "a.wav"}, {"model", "base"}});
  const auto helper_file = program().string() + ".helper";
  // Waits for up to 6000 × 5 ms, that is 30 s. The .pid file is written before the helper file, so
  // once the helper pid is there, both can be read.
  for (int i = 0; i < 6000 && (!fs::exists(helper_file) || read_file(helper_file).empty()); ++i)
    std::this_thread::sleep_for(5ms);
  const pid_t sidecar = std::stoi(read_file(program().string() + ".pid"));
  const pid_t helper = std::stoi(read_file(helper_file));

  // The quit menu event arrives as a JSON line on stdin, and the backend must then exit with
  // status 0 within 30 s.
  app.send_line(R"({"menu":"quit"})");
  const auto status = app.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The pending transcribe_audio request, matched by its id, must have been answered with the
  // cancellation error; lines without an id are skipped.
  for (const auto& line : app.lines())
    if (line.contains("id") && line["id"] == id) {
      EXPECT_EQ(error_of(line), kTranscriptionCancelled);
    }
  for (int i = 0; i < 2000 && !(process_gone(sidecar) && process_gone(helper)); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(process_gone(sidecar));
  EXPECT_TRUE(process_gone(helper));
}

// A backend that dies without Quit (killed, crashed) takes its sidecar runs
// with it: no health check or transcription is left working for nobody.
TEST_F(Sidecar, EndsWhenItsBackendDies) {
  // exec replaces the shell with sleep under the same pid, so the recorded pid is the very process
  // that must end.
  install("echo $$ > \"$0.pid\"\nexec sleep 1000\n");
  const std::string pid_file = program().string() + ".pid";
  const std::vector<std::pair<std::string, Json>> runs{{"transcribe_audio", {{"audioPath", "a.wav"}}},
                                                       {"check_whisper", Json::object()}};
  for (const auto& [cmd, args] : runs) {
    SCOPED_TRACE(cmd);
    // Removed so the wait below sees this run's pid, not one left by the previous run.
    fs::remove(pid_file);
    Headless app(home.options());
    app.send(cmd, args);
    for (int i = 0; i < 6000 && (!fs::exists(pid_file) || read_file(pid_file).empty()); ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(read_file(pid_file).empty());
    const pid_t sidecar = std::stoi(read_file(pid_file));
    // SIGKILL cannot be caught, so the backend runs none of its own shutdown code, yet its sidecar
    // must still end.
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    ASSERT_TRUE(app.wait_exit(30s));
    for (int i = 0; i < 2000 && !process_gone(sidecar); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(process_gone(sidecar));
    // Stops a leftover sleep 1000 from outliving the test when the check above failed.
    if (!process_gone(sidecar)) ::kill(sidecar, SIGKILL);  // it outlived the backend
  }
}

}  // namespace
}  // namespace arvelle::test
