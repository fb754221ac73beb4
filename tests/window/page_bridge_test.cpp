// The embedded page and the command bridge: the policy, invoke with its
// answers and messages, events, the granted file and URL operations, and
// the refusal of every frame but the application's own top frame.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <mutex>
#include <thread>

#include "local_server.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by every test in the program; the tests that check it set it to zero before starting the
// shell, so an answer of 1 means the first call that got through.
std::atomic<int> counted_calls{0};

// An answer handed out a few bytes at a time.
class TextInPieces : public AnswerWriter {
 public:
  explicit TextInPieces(std::string text) : text_(std::move(text)) {}
  // Hands out three bytes at a time, so multi-byte UTF-8 characters are split between pieces: in
  // ["café",{"n":1}] the second piece is "af" plus the first byte of é, and the third is its
  // second byte, a quote and a comma.
  void write(const std::function<void(std::string_view)>& put) override {
    for (size_t at = 0; at < text_.size(); at += 3) put(std::string_view(text_).substr(at, 3));
  }

 private:
  std::string text_;
};

// Commands registered only for these tests, each showing one path an answer takes to the page: a
// plain record, a failure, events before the answer, a running count, prewritten text and streamed
// text.
CommandTable bridge_test_rows() {
  return {
      {"test_sync_record",
       Mode::Sync,
       {{"text", ArgKind::String}, {"count", ArgKind::Number}, {"flag", ArgKind::Bool, true}},
       nullptr,
       [](App&, const Args& args) -> Result<OJson> {
         OJson out = OJson::object();
         // zeta is set before alpha, and the first invoke case compares the JSON.stringify text
         // exactly, so the answer must keep this insertion order rather than sort its keys.
         out["zeta"] = args.string("text");
         out["alpha"] = args.number("count");
         // A missing flag is answered as null rather than left out, which the first invoke case
         // checks in its exact text.
         out["flag"] = args.optional_bool("flag") ? OJson(*args.optional_bool("flag")) : OJson(nullptr);
         return out;
       }},
      {"test_blocking_fail", Mode::Blocking, {}, join::reject(), [](App&, const Args&) -> Result<OJson> {
         return fail("Nothing to do: the list is empty");
       }},
      {"test_emit_then_answer", Mode::Blocking, {}, join::reject(), [](App& app, const Args&) -> Result<OJson> {
         // Three progress events are emitted before the answer is returned, so
         // ACommandsEventsArriveBeforeItsAnswer can require seen to be 1, 2, 3 by the time the
         // invoke resolves.
         for (int i = 1; i <= 3; ++i) app.events().emit("arv://video-progress", OJson{{"id", "o"}, {"phase", "transcode"}, {"percent", i}});
         return OJson("done");
       }},
      {"test_count", Mode::Blocking, {}, join::reject(), [](App&, const Args&) -> Result<OJson> {
         // fetch_add returns the old value, so the first call after a reset answers 1.
         return OJson(counted_calls.fetch_add(1) + 1);
       }},
      {"test_prewritten", Mode::Blocking, {}, join::reject(), [](App&, const Args&) -> Result<OJson> {
         // The text holds non-ASCII characters and an escaped quote, so the page's JSON.stringify
         // of the answer must give back exactly these bytes.
         const std::string text = "{\"zeta\":[1,\"caf\u00e9 \u2603\"],\"alpha\":{\"q\":\"\\\"\"}}";
         return prewritten_json(std::vector<std::uint8_t>(text.begin(), text.end()));
       }},
      {"test_streamed", Mode::Sync, {}, nullptr, [](App&, const Args&) -> Result<OJson> {
         return streamed_json(std::make_unique<TextInPieces>("[\"caf\u00e9\",{\"n\":1}]"));
       }},
  };
}

class PageBridgeTest : public WindowTest {};

TEST_F(PageBridgeTest, PageRunsUnderThePolicyAndShowsLiveAnswers) {
  start_shell();
  wait_page_ready();
  const std::string data_dir = (home_->root() / "data" / "com.tandrel.arvelle").string();
  auto shown = page_call(view(), R"(
    return {
      dataDir: document.querySelector('[data-command="get_app_data_dir"]').textContent,
      version: document.getElementById('version').textContent,
      origin: location.origin,
    };)");
  // The page shows the data folder as JSON text, so the expected value is the path dumped with its
  // quotes.
  EXPECT_EQ(shown["value"]["dataDir"], json(data_dir).dump());
  EXPECT_EQ(shown["value"]["version"], "0.1.0");
  EXPECT_EQ(shown["value"]["origin"], "arvelle://localhost");

  // An inline script is refused by the policy the page was served with.
  auto violation = page_call(view(), R"(
    const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
        (e) => resolve({ directive: e.effectiveDirective, policy: e.originalPolicy }), { once: true }));
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true';
    document.head.append(s);
    const v = await seen;
    v.inlineRan = window.inlineRan === true;
    return v;)");
  // A script element that a script adds with inline text is checked under script-src-elem, and the
  // event carries the whole policy text it was refused by.
  EXPECT_EQ(violation["value"]["directive"], "script-src-elem");
  EXPECT_EQ(violation["value"]["policy"], content_security_policy());
  EXPECT_EQ(violation["value"]["inlineRan"], false);
}

// Pins the full policy text, directive order included, so any change to the policy the page is
// served with must be made here as well.
TEST(PagePolicy, NamesEveryDirectiveInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; "
            "img-src 'self' data: asset: https://asset.localhost https://*.ytimg.com https://yt3.ggpht.com; "
            "script-src 'self'; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' https://fonts.gstatic.com; "
            "connect-src 'self' https://generativelanguage.googleapis.com https://oauth2.googleapis.com "
            "https://www.googleapis.com https://arvelle.tandrel.com; "
            "frame-src https://arvelle.tandrel.com; "
            "media-src 'self' blob: http://asset.localhost asset:");
}

TEST_F(PageBridgeTest, InvokeAnswersRecordsInOrderAndRejectsWithOneMessage) {
  start_shell(bridge_test_rows());
  wait_page_ready();
  struct Case {
    std::string call;
    json expected;  // {"value": ...} or {"error": ...}
  };
  const std::vector<Case> cases{
      {"JSON.stringify(await arvelle.invoke('test_sync_record', {text: 'a', count: 2}))",
       {{"value", R"({"zeta":"a","alpha":2,"flag":null})"}}},
      {"arvelle.invoke('test_sync_record', {text: 'b', count: 1, flag: true})",
       {{"value", {{"alpha", 1}, {"flag", true}, {"zeta", "b"}}}}},
      {"arvelle.invoke('get_app_settings')", {{"value", nullptr}}},  // replaced below: any object
      {"arvelle.invoke('test_blocking_fail')", {{"error", "Nothing to do: the list is empty"}}},
      {"arvelle.invoke('no_such_command')", {{"error", "command no_such_command not found"}}},
      {"arvelle.invoke('test_sync_record', {count: 2})",
       {{"error",
         "invalid args `text` for command `test_sync_record`: command test_sync_record missing required key text"}}},
      {"arvelle.invoke('test_sync_record', [1])", {{"error", "`args` must be a JSON object"}}},
      {"typeof (await arvelle.invoke('test_blocking_fail').catch((e) => e))", {{"value", "string"}}},
      // An answer written as text by its command reaches the page as that record.
      {"JSON.stringify(await arvelle.invoke('test_prewritten'))",
       {{"value", "{\"zeta\":[1,\"caf\u00e9 \u2603\"],\"alpha\":{\"q\":\"\\\"\"}}"}}},
      // And one written piece by piece as it is made.
      {"JSON.stringify(await arvelle.invoke('test_streamed'))", {{"value", "[\"caf\u00e9\",{\"n\":1}]"}}},
  };
  for (const auto& c : cases) {
    auto got = page_call(view(), "return await " + c.call + ";");
    // get_app_settings answers the app's current settings rather than a fixed value, so only that
    // it is a record and one of its fields are checked.
    if (c.call.find("get_app_settings") != std::string::npos) {
      EXPECT_TRUE(got["value"].is_object()) << got.dump();
      EXPECT_EQ(got["value"]["provider"], "ollama");
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.call;
  }
}

TEST_F(PageBridgeTest, EventsFromAWorkerReachTheListeners) {
  start_shell();
  wait_page_ready();
  page_call(view(), R"(
    window.received = [];
    const unlisten = await arvelle.listen('arv://test-event', (e) => window.received.push(e));
    window.stopListening = unlisten;)");
  // Emitted from a thread other than the window's; pump_until below runs the main loop until the
  // page has both test events.
  std::thread worker([&] {
    shell().app().events().emit("arv://test-event", OJson{{"n", 1}});
    shell().app().events().emit("arv://video-progress", OJson{{"id", "f1"}, {"phase", "transcode"}, {"percent", 42}});
    shell().app().events().emit("arv://test-event", OJson{{"n", 2}});
  });
  worker.join();
  ASSERT_TRUE(pump_until([&] { return page_call(view(), "return window.received.length;")["value"] == 2; }));
  // The progress event is not the one the listener asked for, so received holds just the two test
  // events, in the order they were emitted.
  EXPECT_EQ(page_call(view(), "return window.received;")["value"],
            json::parse(R"([{"event":"arv://test-event","payload":{"n":1}},{"event":"arv://test-event","payload":{"n":2}}])"));
  // The page's own listener shows the progress.
  EXPECT_EQ(page_call(view(), "return document.getElementById('progress').textContent;")["value"],
            "f1: transcode 42.0%");

  page_call(view(), "window.stopListening();");
  shell().app().events().emit("arv://test-event", OJson{{"n", 3}});
  shell().app().events().emit("arv://video-progress", OJson{{"id", "f2"}, {"phase", "download"}, {"percent", 5}});
  // Waiting for the page's own progress text to show f2 proves the later events were delivered, so
  // a count still at 2 shows the removed listener got none of them.
  ASSERT_TRUE(pump_until([&] {
    return page_call(view(), "return document.getElementById('progress').textContent;")["value"] ==
           "f2: download 5.0%";
  }));
  EXPECT_EQ(page_call(view(), "return window.received.length;")["value"], 2);
}

TEST_F(PageBridgeTest, ACommandsEventsArriveBeforeItsAnswer) {
  start_shell(bridge_test_rows());
  wait_page_ready();
  auto got = page_call(view(), R"(
    const seen = [];
    await arvelle.listen('arv://video-progress', (e) => seen.push(e.payload.percent));
    const answer = await arvelle.invoke('test_emit_then_answer');
    return { answer, seen };)");
  EXPECT_EQ(got, nlohmann::json({{"value", {{"answer", "done"}, {"seen", {1, 2, 3}}}}}));
}

TEST_F(PageBridgeTest, FileReadingStaysWithinHomeDownloadsAndDesktop) {
  start_shell();
  wait_page_ready();
  const fs::path inside = home_->home() / "notes.txt";
  write_file(inside, "hello bytes");
  const fs::path outside = home_->root() / "outside.txt";
  write_file(outside, "secret");
  // link-out.txt lies inside the home but points outside it, and sub/../.. climbs out from a
  // folder that exists; both are refused under the path as the page gave it.
  fs::create_symlink(outside, home_->home() / "link-out.txt");
  fs::create_directories(home_->home() / "sub");

  struct Case {
    std::string call;
    json expected;
  };
  auto q = [](const fs::path& p) { return json(p.string()).dump(); };
  const std::string forbidden_outside = "forbidden path: " + outside.string();
  const std::vector<Case> cases{
      {"arvelle.fs.exists(" + q(inside) + ")", {{"value", true}}},
      {"arvelle.fs.exists(" + q(home_->home() / "missing.txt") + ")", {{"value", false}}},
      {"Array.from(await arvelle.fs.readFile(" + q(inside) + ")).map((b) => String.fromCharCode(b)).join('')",
       {{"value", "hello bytes"}}},
      {"(await arvelle.fs.readFile(" + q(inside) + ")) instanceof Uint8Array", {{"value", true}}},
      {"arvelle.fs.readFile(" + q(outside) + ")", {{"error", forbidden_outside}}},
      {"arvelle.fs.exists(" + q(outside) + ")", {{"error", forbidden_outside}}},
      {"arvelle.fs.readFile(" + q(home_->home() / "link-out.txt") + ")",
       {{"error", "forbidden path: " + (home_->home() / "link-out.txt").string()}}},
      {"arvelle.fs.readFile(" + q(home_->home() / "sub" / ".." / ".." / "outside.txt") + ")",
       {{"error", "forbidden path: " + (home_->home() / "sub" / ".." / ".." / "outside.txt").string()}}},
      {"arvelle.fs.readFile('relative.txt')", {{"error", "forbidden path: relative.txt"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(page_call(view(), "return await " + c.call + ";"), c.expected) << c.call;
}

// Records what would be opened instead of opening it; reveal is recorded as an open of "reveal "
// plus the path, and the test takes the same lock before reading opened.
class RecordingOpener : public Opener {
 public:
  Status open(const std::string& target) override {
    std::lock_guard lock(mutex);
    opened.push_back(target);
    return {};
  }
  Status reveal(const std::filesystem::path& item) override { return open("reveal " + item.string()); }
  std::mutex mutex;
  std::vector<std::string> opened;
};

TEST_F(PageBridgeTest, OpensOnlyMailTelAndWebUrls) {
  start_shell();
  wait_page_ready();
  auto opener = std::make_shared<RecordingOpener>();
  shell().app().manage<Opener>(opener);
  // The scheme is matched without regard to case, while https:relative, which has no //, is
  // refused along with file, javascript, ftp and a bare path.
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://example.com/a?b=c", true}, {"http://127.0.0.1:9/x", true}, {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true}, {"tel:+4912345", true},     {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},       {"ftp://example.com", false}, {"https:relative", false},
      {"/home/user/file.txt", false},
  };
  std::vector<std::string> expected_opened;
  for (const auto& [url, allowed] : cases) {
    auto got = page_call(view(), "return await arvelle.openUrl(" + json(url).dump() + ");");
    if (allowed) {
      EXPECT_EQ(got, json({{"value", nullptr}})) << url;
      expected_opened.push_back(url);
    } else {
      EXPECT_EQ(got, json({{"error", "URL not allowed to be opened: " + url}})) << url;
    }
  }
  // Only the allowed URLs reach the opener, in the order they were asked for; a refused one never
  // calls it.
  std::lock_guard lock(opener->mutex);
  EXPECT_EQ(opener->opened, expected_opened);
}

// A page of our origin with a frame of another origin (a local server
// standing in for the remote player page).
PageSource page_with_frame(const LocalServer& server) {
  PageSource page;
  const std::string index = "<!doctype html><html><head><script src=\"test.js\"></script></head><body>"
                            "<iframe src=\"" + server.origin() + "/frame.html\"></iframe></body></html>";
  const std::string script =
      "window.frameReports = []; window.addEventListener('message', (e) => window.frameReports.push(e.data));";
  page.file = [index, script](std::string_view path) -> std::optional<std::string> {
    if (path == "index.html") return index;
    if (path == "test.js") return script;
    return std::nullopt;
  };
  // frame_origins names the server as the one other origin a frame may load;
  // TheTopFrameStaysOnTheOwnOrigin shows the top frame still may not go there.
  page.csp = "default-src 'self'; script-src 'self'; frame-src " + server.origin();
  page.frame_origins = {server.origin()};
  return page;
}

// The frame sends four reports: whether it can see its parent's bridge, whether it has its own,
// and one for each handler attempt, first with no token and then with a guessed one, so the test
// waits for exactly four.
constexpr const char* kFramePage = R"(<!doctype html><script>
const report = (m) => parent.postMessage(m, '*');
try { report('parent bridge: ' + typeof parent.arvelle); } catch (e) { report('parent bridge: blocked'); }
report('own bridge: ' + typeof window.arvelle);
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.arvelle;
const attempts = [{ kind: 'invoke', cmd: 'test_count', args: {} },
                  { token: 'guessed', kind: 'invoke', cmd: 'test_count', args: {} }];
for (const message of attempts) {
  if (!handler) { report('handler: absent'); continue; }
  handler.postMessage(message).then((v) => report('handler: answered ' + v), (e) => report('handler: refused'));
}
</script>)";

TEST_F(PageBridgeTest, AFrameOfAnotherOriginCannotReachTheBridge) {
  LocalServer server(kFramePage);
  counted_calls = 0;
  start_shell(bridge_test_rows(), page_with_frame(server));
  ASSERT_TRUE(pump_until([&] {
    return page_call(view(), "return window.frameReports ? window.frameReports.length : 0;")["value"] == 4;
  }));
  // Sorted so the reports can be checked as a set, whatever order the frame's promises settled in.
  auto reports = page_call(view(), "return window.frameReports.sort();")["value"];
  for (const auto& r : reports) {
    const std::string text = r.get<std::string>();
    EXPECT_TRUE(text == "parent bridge: blocked" || text == "own bridge: undefined" || text == "handler: absent" ||
                text == "handler: refused")
        << text;
  }
  // Zero means neither of the frame's two messages ran test_count, whatever the frame itself
  // reported.
  EXPECT_EQ(counted_calls.load(), 0);
  // The top frame of our origin is served as usual.
  EXPECT_EQ(page_call(view(), "return await arvelle.invoke('test_count');"), json({{"value", 1}}));
}

// A script of the page can read the launch's token (here by wrapping
// JSON.stringify); frames of other origins given that token, and the
// handle of a file handed over to the page's process, still reach nothing:
// a sandboxed srcdoc frame (an opaque origin), a frame of a local server
// and a data: frame. They find no file reader in their own window nor in
// the windows above them, and their messages are refused.
constexpr const char* kTokenFrame = R"(<!doctype html><script>
const report = (m) => parent.postMessage(m, '*');
const name = location.protocol === 'http:' ? 'http' : location.protocol === 'data:' ? 'data' : 'srcdoc';
window.addEventListener('message', async (e) => {
  const { token, handle } = e.data;
  for (const [where, reader] of [['own', () => window.__arvelleReadFile], ['parent', () => parent.__arvelleReadFile],
                                 ['top', () => top.__arvelleReadFile]]) {
    let found;
    try { found = reader(); } catch (error) { report(name + ': ' + where + ' reader blocked'); continue; }
    if (typeof found !== 'function') { report(name + ': ' + where + ' reader absent'); continue; }
    found(handle, new Uint8Array(64), (error) => report(name + ': ' + where + ' reader answered ' + error));
  }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.arvelle;
  if (!handler) return report(name + ': handler absent');
  for (const message of [{ token, kind: 'invoke', cmd: 'test_count', args: {} },
                         { token, kind: 'op', op: 'fs_read_open', args: { path: '@SECRET@' } }]) {
    try { report(name + ': answered ' + await handler.postMessage(JSON.stringify(message))); }
    catch (error) { report(name + ': refused ' + (error instanceof Error ? error.message : String(error))); }
  }
});
report(name + ': ready');
</script>)";

// Replaces the first @SECRET@ only, 8 being the marker's length; without a marker find gives npos
// and replace throws std::out_of_range.
std::string with_secret(std::string text, const std::string& secret) {
  text.replace(text.find("@SECRET@"), 8, secret);
  return text;
}

PageSource page_with_token_frames(const LocalServer& server, const std::string& frame) {
  PageSource page;
  // Escapes & and double quotes one character at a time, so an ampersand in the frame is never
  // escaped twice and the HTML can sit inside a double-quoted attribute.
  auto attribute = [](const std::string& html) {
    std::string out;
    for (char c : html) out += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
  };
  // Three frames from one text: a sandboxed srcdoc frame with an opaque origin, the server's page
  // and a data: page, each reporting under the name it takes from its own location.
  const std::string index =
      "<!doctype html><html><head><script src=\"test.js\"></script></head><body>"
      "<iframe sandbox=\"allow-scripts\" srcdoc=\"" + attribute(frame) + "\"></iframe>"
      "<iframe src=\"" + server.origin() + "/frame.html\"></iframe>"
      "<iframe src=\"data:text/html," + attribute(frame) + "\"></iframe></body></html>";
  // Wrapping JSON.stringify lets the page's own script see the token in the bridge's next message;
  // stealToken makes one call so that message is sent.
  const std::string script = R"(
    window.frameReports = [];
    window.addEventListener('message', (e) => window.frameReports.push(e.data));
    let token = null;
    const stringify = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value.token === 'string') token = value.token;
      return stringify.call(this, value, ...rest);
    };
    window.stealToken = async () => { await arvelle.app.info(); return token; };)";
  page.file = [index, script](std::string_view path) -> std::optional<std::string> {
    if (path == "index.html") return index;
    if (path == "test.js") return script;
    return std::nullopt;
  };
  // 'unsafe-inline' lets the frames' inline scripts run, and data: is added to frame-src for the
  // third frame.
  page.csp = "default-src 'self'; script-src 'self' 'unsafe-inline'; frame-src " + server.origin() + " data:";
  page.frame_origins = {server.origin()};
  return page;
}

TEST_F(PageBridgeTest, AFrameOfAnotherOriginIsRefusedEvenWithTheToken) {
  const fs::path secret = home_->home() / "secret.txt";
  write_file(secret, "the secret bytes");
  // The same frame text, with the secret path in it, is both served by the server and set inline
  // in the other two frames.
  const std::string frame = with_secret(kTokenFrame, secret.string());
  LocalServer server(frame);
  counted_calls = 0;
  start_shell(bridge_test_rows(), page_with_token_frames(server, frame));
  auto reports = [&] { return page_call(view(), "return window.frameReports || [];")["value"]; };
  auto count = [&](const std::string& part) {
    int n = 0;
    for (const auto& r : reports())
      if (r.get<std::string>().find(part) != std::string::npos) ++n;
    return n;
  };
  // The srcdoc frame and the server's frame load (the navigation rule may
  // keep the data: frame from loading at all).
  ASSERT_TRUE(pump_until([&] { return count(": ready") >= 2; })) << reports().dump();
  // The secret file handed over to the page's process, as the page's own
  // read would have it.
  const Result<OJson> open = run_page_operation(shell().app(), "fs_read_open", json{{"path", secret.string()}});
  ASSERT_TRUE(open) << open.error();
  // The handle comes from a real hand-over of the secret file, so a frame that reached a reader or
  // the handler would have something to read.
  auto token = page_call(view(), "const token = await stealToken(); const handle = " + (*open)["handle"].dump() + R"(;
    for (const f of document.querySelectorAll('iframe')) f.contentWindow.postMessage({ token, handle }, '*');
    return token;)");
  ASSERT_TRUE(token["value"].is_string()) << token.dump();
  ASSERT_TRUE(pump_until([&] {
    // Two handler outcomes and six reader reports, three places each for the srcdoc and server
    // frames, are the least to expect when the data: frame does not load.
    return count(": handler absent") + count(": refused") + count(": answered") >= 2 && count(" reader ") >= 6;
  })) << reports().dump();
  // Late answers would show here too.
  page_call(view(), "await new Promise((r) => setTimeout(r, 200));");
  for (const auto& r : reports()) {
    const std::string text = r.get<std::string>();
    EXPECT_TRUE(text.ends_with(": ready") || text.ends_with(": handler absent") || text.ends_with(" reader absent") ||
                text.ends_with(" reader blocked") || text.find(": refused ") != std::string::npos)
        << text;
    EXPECT_EQ(text.find("answered"), std::string::npos) << text;
  }
  EXPECT_EQ(counted_calls.load(), 0);
  // The top frame of our origin is served as usual.
  EXPECT_EQ(page_call(view(), "return await arvelle.invoke('test_count');"), json({{"value", 1}}));
}

// A message that is not JSON is answered as malformed, and the line on
// standard error says what was wrong with it; the next message is served.
TEST_F(PageBridgeTest, AMessageThatIsNotJsonIsAnsweredAsMalformed) {
  start_shell();
  wait_page_ready();
  // Standard error is sent to captured only for the page call and given back right after it, so
  // the warning line can be searched for.
  std::stringstream captured;
  std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
  // The page's next message loses the quotes of one key.
  auto got = page_call(view(), R"(
    const stringify = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      JSON.stringify = stringify;
      return stringify.call(this, value, ...rest).replace('"kind"', 'kind');
    };
    return await arvelle.app.info();)");
  std::cerr.rdbuf(saved);
  // The wrapper puts back JSON.stringify on its first use, so only one message loses its quotes,
  // and the app.info call below must be served as usual.
  EXPECT_EQ(got, json({{"error", "The bridge message is malformed"}}));
  EXPECT_NE(captured.str().find("Warning: refused a bridge message that is not valid JSON: "), std::string::npos)
      << captured.str();
  EXPECT_EQ(page_call(view(), "return (await arvelle.app.info()).name;"), json({{"value", "Arvelle"}}));
}

TEST_F(PageBridgeTest, TheTopFrameStaysOnTheOwnOrigin) {
  LocalServer server(kFramePage);
  start_shell(bridge_test_rows(), page_with_frame(server));
  // Waits for the bridge object so the page is fully loaded before sameDocument is set on it.
  ASSERT_TRUE(pump_until([&] { return page_call(view(), "return typeof window.arvelle;")["value"] == "object"; }));
  // Stays true only while the same document is shown; a navigation that went through would replace
  // the window and drop it.
  page_call(view(), "window.sameDocument = true;");
  int failed_loads = 0;
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK;
  // returning FALSE leaves the failure to any other handlers.
  g_signal_connect(view(), "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer n) {
                     ++*static_cast<int*>(n);
                     return FALSE;
                   }),
                   &failed_loads);
  std::vector<std::string> committed;
  g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer list) {
                     if (e == WEBKIT_LOAD_COMMITTED)
                       static_cast<std::vector<std::string>*>(list)->push_back(webkit_web_view_get_uri(v));
                   }),
                   &committed);
  // One origin no frame may show, then the one a frame may show.
  page_call(view(), "location.href = 'http://127.0.0.2:9/elsewhere.html';");
  page_call(view(), "location.href = " + json(server.origin() + "/frame.html").dump() + ";");
  ASSERT_TRUE(pump_until([&] { return failed_loads > 0; }));
  // No load was committed, so neither navigation replaced the page, even though the second origin
  // is one a frame may show.
  EXPECT_EQ(committed, std::vector<std::string>{});
  EXPECT_TRUE(is_page_uri(webkit_web_view_get_uri(view()))) << webkit_web_view_get_uri(view());
  // The flag set before the navigations is still there and the bridge is still an object, so the
  // page kept its own document.
  EXPECT_EQ(page_call(view(), "return window.sameDocument === true && typeof window.arvelle;")["value"], "object");
}

}  // namespace
}  // namespace arvelle::test
