// test_ai_provider_connection against stand-in providers on 127.0.0.1, and
// the rule for endpoint overrides.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "online/endpoints.hpp"
#include "online_env.hpp"
#include "shell/child_process.hpp"
#include "stand_in_server.hpp"

namespace arvelle::test {
namespace {

// Every probe uses model "m-1"; the key defaults to a non-empty value so tests only pass one when
// the key matters.
Json probe(Headless& backend, const std::string& provider, const std::string& key = "sk-test") {
  return ok_of(backend.call("test_ai_provider_connection", {{"provider", provider}, {"apiKey", key}, {"model", "m-1"}}));
}

// Expected answer shape: nullptr becomes JSON null, used for status when no HTTP exchange took
// place and for error when one did.
Json result(bool ok, Json status, Json error) { return {{"ok", ok}, {"status", status}, {"error", error}}; }

// The exact body both providers must receive, compared byte for byte; its keys appear in sorted
// order, and model matches what probe() sends.
constexpr const char* kProbeBody = R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"m-1"})";

// The names of the request's headers that the test cares about, in order.
std::vector<std::string> header_order(const ReceivedRequest& r, const std::vector<std::string>& wanted) {
  // serve() stores header names lowercased and in arrival order, so this yields the order the
  // client sent them in; wanted names must therefore be lowercase.
  std::vector<std::string> order;
  for (const auto& [name, value] : r.headers)
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) order.push_back(name);
  return order;
}

// The provider name is matched case-sensitively, as "Claude" shows, and an empty name is also
// unknown; with no server set up, the null status shows that nothing was sent.
TEST(ProviderTest, UnknownProvidersSendNothing) {
  TempDir dir;
  Headless backend(isolated_options(dir));
  for (const std::string provider : {"Claude", "gemini", "ollama", ""})
    EXPECT_EQ(probe(backend, provider), result(false, nullptr, "unknown provider: " + provider));
}

TEST(ProviderTest, ClaudeProbeAndItsStatus) {
  // The body is the same error JSON for both outcomes, so only the status can decide ok.
  StandInServer server([](const ReceivedRequest& r, Connection& c) {
    c.respond(r.header("x-api-key") == "good" ? 200 : 401, "{\"type\":\"error\"}");
  });
  TempDir dir;
  Headless backend(isolated_options(dir, {{"ARVELLE_ANTHROPIC_URL", server.url("/v1/messages")}}));
  EXPECT_EQ(probe(backend, "claude", "wrong"), result(false, 401, nullptr));
  EXPECT_EQ(probe(backend, "claude", "good"), result(true, 200, nullptr));
  // An empty key is not skipped: the header is sent with an empty value and the server answers
  // 401.
  EXPECT_EQ(probe(backend, "claude", ""), result(false, 401, nullptr));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.body, kProbeBody);
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(header_order(r, {"x-api-key", "anthropic-version", "content-type"}),
            (std::vector<std::string>{"x-api-key", "anthropic-version", "content-type"}));
  EXPECT_TRUE(requests[2].has_header("x-api-key")) << "an empty key is still sent";
  EXPECT_EQ(requests[2].header("x-api-key"), "");
}

TEST(ProviderTest, OpenAiProbeCarriesABearerKey) {
  StandInServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, "{}"); });
  TempDir dir;
  Headless backend(isolated_options(dir, {{"ARVELLE_OPENAI_URL", server.url("/v1/chat/completions")}}));
  EXPECT_EQ(probe(backend, "openai", "sk-9"), result(true, 200, nullptr));
  // With an empty key the authorization header still starts with "Bearer"; its exact tail is left
  // unchecked.
  EXPECT_EQ(probe(backend, "openai", ""), result(true, 200, nullptr));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, kProbeBody);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-9");
  EXPECT_EQ(header_order(requests[0], {"authorization", "content-type"}),
            (std::vector<std::string>{"authorization", "content-type"}));
  EXPECT_TRUE(requests[1].header("authorization").starts_with("Bearer")) << requests[1].header("authorization");
  // Closing the input lets the backend exit, so its stderr is complete before it is searched for
  // the key.
  backend.close_input();
  backend.wait_exit();
  EXPECT_EQ(backend.stderr_text().find("sk-9"), std::string::npos) << "the key is never logged";
}

// The status settles the outcome: a peer that sends its headers at once and
// then its body a byte at a time, for longer than the exchange's time limit,
// is answered as soon as the headers are in.
TEST(ProviderTest, StatusCountsWithoutWaitingForTheBody) {
  // Atomic because the handler runs on the server's worker thread while the test changes the value
  // between probes.
  std::atomic<int> status{200};
  StandInServer server([&](const ReceivedRequest&, Connection& c) {
    // 200 bytes at up to 200 ms each is about 40 seconds; once the client closes,
    // wait_for_client_close returns early and a later write fails, which ends the handler.
    const std::string body(200, 'x');
    if (!c.write("HTTP/1.1 " + std::to_string(status.load()) + " Status\r\nContent-Type: application/json\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"))
      return;
    for (char byte : body) {
      if (!c.write(std::string_view(&byte, 1))) return;
      c.wait_for_client_close(std::chrono::milliseconds(200));
    }
  });
  TempDir dir;
  Headless backend(isolated_options(dir, {{"ARVELLE_ANTHROPIC_URL", server.url("/v1/messages")}}));
  for (const int code : {200, 401}) {
    status = code;
    // A status below 400 counts as success, so 200 gives ok true and 401 gives ok false, both with
    // the status and no error.
    EXPECT_EQ(probe(backend, "claude"), result(code < 400, code, nullptr)) << code;
  }
}

// Nor does the length the answer announces: a peer that states a body of a
// gigabyte or more, sends a few bytes of it and then stalls or hangs up, is
// answered with its status as soon as the headers are in.
TEST(ProviderTest, AnnouncedBodyLengthDoesNotCount) {
  struct Case {
    int status;
    std::string length;
    bool hang_up;  // else it stalls until the client goes
  };
  // The lengths are 2^30, the largest signed 64-bit value and 2^34 bytes. The 302 case shows that
  // a redirect is reported with its status rather than followed.
  const std::vector<Case> cases{
      {200, "1073741824", false},          {200, "1073741824", true}, {201, "9223372036854775807", false},
      {302, "17179869184", true},          {401, "1073741824", false}, {500, "1073741824", true},
  };
  // Index of the case the handler serves, set before each probe; atomic because the worker thread
  // reads it.
  std::atomic<size_t> current{0};
  StandInServer server([&](const ReceivedRequest&, Connection& c) {
    const Case& k = cases[current.load()];
    if (!c.write("HTTP/1.1 " + std::to_string(k.status) + " Status\r\nContent-Type: application/json\r\n"
                 "Content-Length: " + k.length + "\r\n\r\n{\"id\":"))
      return;
    // Returning at once closes the socket (the hang-up); otherwise the handler holds the
    // connection open until the client leaves or the wait's limit passes.
    if (!k.hang_up) c.wait_for_client_close();
  });
  TempDir dir;
  Headless backend(isolated_options(dir, {{"ARVELLE_OPENAI_URL", server.url("/v1/chat/completions")}}));
  for (size_t i = 0; i < cases.size(); ++i) {
    current = i;
    const Case& k = cases[i];
    EXPECT_EQ(probe(backend, "openai"), result(k.status < 400, k.status, nullptr))
        << k.status << " announcing " << k.length << (k.hang_up ? ", then hanging up" : ", then stalling");
  }
}

// closed_port() gives a port that is bound but not listening, so the connection is refused and no
// status exists; only the start of the client's error text, which includes the URL, is fixed.
TEST(ProviderTest, NoAnswerGivesTheClientsText) {
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/messages";
  Headless backend(isolated_options(dir, {{"ARVELLE_ANTHROPIC_URL", url}}));
  const Json answer = probe(backend, "claude");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["status"], nullptr);
  ASSERT_TRUE(answer["error"].is_string());
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("error sending request for url (" + url + "): "))
      << answer;
}

TEST(ProviderTest, SelfSignedCertificateIsRefused) {
  TempDir dir;
  const auto cert = dir / "cert.pem", key = dir / "key.pem";
  auto made = run_and_collect({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(),
                               "-out", cert.string()});
  ASSERT_TRUE(made && made->second.success()) << (made ? made->first.stderr_text : made.error());
  SpawnOptions options;
  options.argv = {python_program(), std::string(ARVELLE_SOURCE_DIR) + "/tests/online/fixtures/tls_server.py", cert.string(),
                  key.string()};
  // The piped standard input lets the test close it at the end and then wait for the process.
  options.stdin_mode = SpawnOptions::Input::Pipe;
  auto server = ChildProcess::spawn(options);
  ASSERT_TRUE(server) << server.error();
  std::string port;
  // The script's first output line is its port; reading a byte at a time stops at the newline
  // without consuming more.
  char c;
  while (::read(server->stdout_fd(), &c, 1) == 1 && c != '\n') port.push_back(c);
  ASSERT_FALSE(port.empty());

  const std::string url = "https://127.0.0.1:" + port + "/v1/messages";
  Headless backend(isolated_options(dir, {{"ARVELLE_ANTHROPIC_URL", url}}));
  const Json answer = probe(backend, "claude");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["status"], nullptr) << "no exchange with an unverified peer";
  EXPECT_NE(answer["error"].get<std::string>().find("certificate"), std::string::npos) << answer;
  server->close_stdin();
  (void)server->wait();
}

TEST(Endpoints, OverridesOnlyForHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://oauth.example.test/token", true}, {"HTTPS://Example.test", true},
      {"http://127.0.0.1:8080/token", true},      {"http://127.1.2.3/x", true},
      {"http://localhost:99/x", true},            {"http://[::1]:99/x", true},
      {"http://example.test/token", false},       {"http://127.0.0.1.example.test/x", false},
      {"http://127.0.0.1@example.test/x", false}, {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},               {"https://", false},
      {"file:///etc/passwd", false},              {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_acceptable_endpoint(c.url), c.accepted) << c.url;

  ::setenv("ARVELLE_OPENAI_URL", "http://example.test/v1", 1);
  // A refused override falls back to the built-in URL; two calls capture only one warning, so it
  // is printed once.
  testing::internal::CaptureStderr();
  EXPECT_EQ(openai_chat_url(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(openai_chat_url(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: ignoring ARVELLE_OPENAI_URL: only https URLs, or http URLs to a loopback address, are "
            "accepted\n");
  ::unsetenv("ARVELLE_OPENAI_URL");
  // With no override set, the built-in token URL is used.
  EXPECT_EQ(google_token_url(), "https://oauth2.googleapis.com/token");
}

}  // namespace
}  // namespace arvelle::test
