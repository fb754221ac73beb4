// ollama_chat and ollama_list_models through the real backend against a
// stand-in Ollama server on 127.0.0.1.
#include <gtest/gtest.h>

#include "online/ollama.hpp"
#include "online_env.hpp"
#include "stand_in_server.hpp"

namespace arvelle::test {
namespace {

// The arguments every chat case starts from. The model is always "m1", so the reply's model can be
// checked against it.
Json chat_args(const std::string& base, const std::string& prompt = "hi") {
  return {{"baseUrl", base}, {"model", "m1"}, {"prompt", prompt}};
}

// Streams the given pieces as chunks of one chunked answer.
StandInServer::Handler streaming(std::vector<std::string> pieces) {
  // Each piece becomes one chunk, so the tests decide exactly where the stream is cut.
  return [pieces = std::move(pieces)](const ReceivedRequest&, Connection& c) {
    c.start_chunked();
    for (const auto& piece : pieces) c.chunk(piece);
    c.end_chunked();
  };
}

// The server names a different model, yet the replies below expect "m1": the reply reports the
// requested model, not the streamed one. The two pieces join to "Hello".
const std::vector<std::string> kHello = {R"({"model":"other","message":{"role":"assistant","content":"Hel"}})" "\n",
                                         R"({"model":"other","message":{"content":"lo"},"done":true})" "\n"};

TEST(OllamaChat, RequestBodyIsExact) {
  StandInServer server(streaming(kHello));
  TempDir dir;
  Headless backend(isolated_options(dir));
  // The bases "///", none, and "/" must all reach /api/chat.
  Json full = chat_args(server.url("///"));
  full["imageBase64"] = "aGk=";
  full["json"] = true;
  full["think"] = false;
  Json plain = chat_args(server.url());
  plain["json"] = nullptr;
  plain["think"] = nullptr;
  Json think_only = chat_args(server.url("/"));
  think_only["json"] = false;
  think_only["think"] = true;
  // One request is made per argument set, in order, so requests[0..2] line up with full, plain and
  // think_only.
  for (const auto& args : {full, plain, think_only}) {
    EXPECT_EQ(ok_of(backend.call("ollama_chat", args)), (Json{{"content", "Hello"}, {"model", "m1"}}));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/chat") << "trailing slashes of the base are dropped";
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // The members come out sorted by key. json true adds "format":"json", and an image becomes the
  // message's images array.
  EXPECT_EQ(requests[0].body,
            R"({"format":"json","messages":[{"content":"hi","images":["aGk="],"role":"user"}],"model":"m1",)"
            R"("options":{"num_ctx":4096},"stream":true,"think":false})");
  // A null json or think, or a false json, leaves its member out entirely.
  EXPECT_EQ(requests[1].body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","options":{"num_ctx":4096},"stream":true})");
  // A boolean think is sent as given, whether true or false, which is why the first body carries
  // "think":false.
  EXPECT_EQ(requests[2].body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","options":{"num_ctx":4096},"stream":true,)"
            R"("think":true})");
}

TEST(OllamaChat, ContextSizeFollowsThePromptsCharacters) {
  struct Case {
    std::string prompt;
    unsigned num_ctx;
  } cases[] = {
      {std::string(100, 'a'), 4096},   {std::string(8195, 'a'), 4096},  {std::string(8196, 'a'), 4097},
      {std::string(10000, 'a'), 4548}, {std::string(200000, 'a'), 32768},
  };
  // From 8195 to 8196 characters the size leaves its floor of 4096. The 1804 more characters up to
  // 10000 add 451, a quarter each. 200000 characters stop at 32768.
  for (const auto& c : cases) EXPECT_EQ(ollama_context_size(c.prompt), c.num_ctx) << c.prompt.size();
  // Characters, not bytes: 8196 two-byte letters count as 8196.
  std::string accents;
  for (int i = 0; i < 8196; ++i) accents += "é";
  StandInServer server(streaming(kHello));
  TempDir dir;
  Headless backend(isolated_options(dir));
  ok_of(backend.call("ollama_chat", chat_args(server.url(), accents)));
  // The prompt must also arrive unchanged in the message content.
  const Json sent = Json::parse(server.requests().at(0).body);
  EXPECT_EQ(sent["options"]["num_ctx"], 4097);
  EXPECT_EQ(sent["messages"][0]["content"], accents);
}

TEST(OllamaChat, StreamIsReadLineByLineWhereverItIsCut) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string content;  // empty: the error below
    std::string error = {};
  } cases[] = {
      {"cut mid-line",
       {R"({"message":{"content":"Hel)", R"("}})" "\n" R"({"message":{"con)", R"(tent":"lo"}})" "\n"},
       "Hello"},
      {"cut inside a UTF-8 character",
       {"{\"message\":{\"content\":\"\xc3", "\xa9\"}}\n{\"message\":{\"content\":\"!\"}}\n"},
       "\xc3\xa9!"},
      {"CRLF, blank and garbage lines",
       {"{\"message\":{\"content\":\"Hel\"}}\r\n\r\nnot json at all\r\n   \r\n{\"message\":{\"content\":\"lo\"}}\r\n"},
       "Hello"},
      {"content after done, last line without a line end",
       {R"({"message":{"content":"a"},"done":true})" "\n", R"({"message":{"content":"b"}})"},
       "ab"},
      {"members of other shapes add nothing",
       {R"({"message":"x"})" "\n" R"({"message":{"content":5}})" "\n" R"(["message"])" "\n"
        R"({"data":{"message":{"content":"no"}},"message":{"content":" yes "}})" "\n"},
       " yes "},
      {"only an error object", {R"({"error":"model not found"})" "\n"}, "",
       "Ollama error: empty streamed response"},
      {"only thinking text", {R"({"message":{"role":"assistant","content":"","thinking":"hmm"}})" "\n"}, "",
       "Ollama error: empty streamed response"},
      {"empty stream", {}, "", "Ollama error: empty streamed response"},
      {"a line that is not UTF-8", {"{\"message\":{\"content\":\"a\"}}\n\xff\xfe garbage\n"}, "",
       "Ollama error: stream did not contain valid UTF-8"},
  };
  TempDir dir;
  Headless backend(isolated_options(dir));
  // One backend serves every case, with a fresh server each time, so a case's requests never mix
  // with another's.
  for (const auto& c : cases) {
    StandInServer server(streaming(c.pieces));
    const Json reply = backend.call("ollama_chat", chat_args(server.url()));
    // Cases with no expected content name the error instead. Text streamed before a non-UTF-8 line
    // is not returned; the whole reply fails.
    if (c.content.empty()) {
      EXPECT_EQ(error_of(reply), c.error) << c.name;
    } else {
      EXPECT_EQ(ok_of(reply), (Json{{"content", c.content}, {"model", "m1"}})) << c.name;
    }
  }
}

TEST(OllamaChat, FailuresOfTheExchange) {
  TempDir dir;
  // A one-second read limit lets the stall case end in about a second. The limit shows in the
  // error as 1000 ms.
  Headless backend(isolated_options(dir, {{"ARVELLE_OLLAMA_READ_TIMEOUT_SECS", "1"}}));
  struct Case {
    const char* name;
    StandInServer::Handler handler;
    std::string starts_with;
    std::string contains;
  } cases[] = {
      {"404", [](const ReceivedRequest&, Connection& c) { c.respond(404, "{\"error\":\"no\"}"); },
       "Ollama error: HTTP status client error (404 Not Found) for url (http://127.0.0.1:", "/api/chat)"},
      {"500", [](const ReceivedRequest&, Connection& c) { c.respond(500, ""); },
       "Ollama error: HTTP status server error (500 Internal Server Error) for url (", ""},
      {"cut off mid-chunk",
       [](const ReceivedRequest&, Connection& c) {
         c.start_chunked();
         // The chunk header announces 0x40 bytes, but fewer follow before the handler returns, so
         // the body ends early.
         c.write("40\r\n{\"message\":{\"content\":\"partial");
       },
       "Ollama error: error reading response from url (", ""},
      {"stalls past the read limit",
       [](const ReceivedRequest&, Connection& c) {
         c.start_chunked();
         c.chunk("{\"message\":{\"content\":\"a\"}}\n");
         // The connection stays open without sending more data, so only the read limit can end the
         // exchange.
         c.wait_for_client_close();
       },
       "Ollama error: error reading response from url (", "no data received for 1000 ms"},
  };
  for (auto& c : cases) {
    StandInServer server(c.handler);
    const std::string error = error_of(backend.call("ollama_chat", chat_args(server.url())));
    EXPECT_TRUE(error.starts_with(c.starts_with)) << c.name << ": " << error;
    EXPECT_NE(error.find(c.contains), std::string::npos) << c.name << ": " << error;
  }
  // Nothing listens on that port, so the request fails while being sent, and the error quotes the
  // full URL with /api/chat.
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string refused = error_of(backend.call("ollama_chat", chat_args(base)));
  EXPECT_TRUE(refused.starts_with("Ollama error: error sending request for url (" + base + "/api/chat): ")) << refused;
  // Only the prefix is fixed for a base that is not a URL.
  const std::string bad_url = error_of(backend.call("ollama_chat", chat_args("not a url")));
  EXPECT_TRUE(bad_url.starts_with("Ollama error: ")) << bad_url;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Exactly `bytes` bytes of JSON: `head` (an object's first members and a
// comma) then a padding member.
std::string padded_json(std::size_t bytes, const std::string& head, char pad = 'y') {
  // bytes must be at least head's size plus nine, the size of the padding member's opening and
  // closing text. For head {"message":{"content":"ab"}, (28 bytes) and 16 MiB, the padding is 16
  // MiB minus 37 bytes.
  const std::string open = head + R"("pad":")", close = "\"}";
  return open + std::string(bytes - open.size() - close.size(), pad) + close;
}

// Sends `piece` `times` times as chunks of one answer, then ends it; once
// the client has gone the remaining writes fail at once.
StandInServer::Handler repeating(std::string piece, std::size_t times, std::string last = "") {
  return [piece = std::move(piece), times, last = std::move(last)](const ReceivedRequest&, Connection& c) {
    c.start_chunked();
    for (std::size_t i = 0; i < times; ++i) c.chunk(piece);
    c.chunk(last);
    c.end_chunked();
  };
}

// One line may hold at most 16 MiB, and the whole reply at most 256 MiB.
TEST(OllamaChat, OneLineAndTheWholeReplyAreBounded) {
  TempDir dir;
  Headless backend(isolated_options(dir));
  const std::string line_too_long = "Ollama error: a streamed line is longer than 16 MiB";
  struct Case {
    const char* name;
    StandInServer::Handler handler;
    std::string error;  // "reply": the bound of the whole reply; empty: a reply of `content_size`
    std::size_t content_size = 0;
  } cases[] = {
      {"16 MiB and a byte without a line feed", repeating(std::string(kMiB, 'x'), 16, "x"), line_too_long},
      {"16 MiB and a byte, then a line feed", repeating(std::string(kMiB, ' '), 16, "x\n"), line_too_long},
      {"a line of 16 MiB exactly", repeating(padded_json(16 * kMiB, R"({"message":{"content":"ab"},)") + "\n", 1),
       "", 2},
      {"257 lines of 1 MiB", repeating(std::string(kMiB - 29, ' ') + R"({"message":{"content":"ab"}})" "\n", 257),
       "reply"},
  };
  for (auto& c : cases) {
    StandInServer server(c.handler);
    const Json reply = backend.call("ollama_chat", chat_args(server.url()));
    if (c.error.empty()) {
      EXPECT_EQ(ok_of(reply)["content"], "ab") << c.name;
    } else {
      // The reply bound's error quotes the chat URL, while the line bound's does not.
      const std::string expected = c.error == "reply" ? "Ollama error: error reading response from url (" +
                                                            server.url("/api/chat") +
                                                            "): the response body is larger than 256 MiB"
                                                      : c.error;
      EXPECT_EQ(error_of(reply), expected) << c.name;
    }
  }
  // A long reply well inside the bounds comes back whole.
  const std::string piece = padded_json(kMiB, R"({"message":{"content":")" + std::string(kMiB - 60, 'z') + R"("},)");
  StandInServer server(repeating(piece + "\n", 5));
  const std::string content = ok_of(backend.call("ollama_chat", chat_args(server.url())))["content"];
  EXPECT_EQ(content.size(), 5 * (kMiB - 60));
  EXPECT_EQ(content.find_first_not_of('z'), std::string::npos);
}

TEST(OllamaChat, ArgumentsOfTheWrongTypeAreRefusedBeforeAnyRequest) {
  StandInServer server(streaming(kHello));
  TempDir dir;
  Headless backend(isolated_options(dir));
  Json args = chat_args(server.url());
  args["json"] = "yes";
  const std::string error = error_of(backend.call("ollama_chat", args));
  EXPECT_TRUE(error.starts_with("invalid args `json` for command `ollama_chat`")) << error;
  // A wrong type is refused before anything reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(OllamaListModels, NamesInOrderAndTheirFailures) {
  struct Case {
    int status;
    std::string body;
    Json names;  // null: an error starting with "Ollama error: "
  } cases[] = {
      {200, R"({"models":[{"name":"llama3:8b"},{"name":5},{"size":1},"x",{"name":"qwen3-vl:32b"}]})",
       Json::array({"llama3:8b", "qwen3-vl:32b"})},
      {200, R"({"other":[]})", Json::array()},
      {200, R"({"models":"many"})", Json::array()},
      {200, R"([1,2])", Json::array()},
      {200, "not json", nullptr},
      {503, R"({"models":[{"name":"a"}]})", nullptr},
  };
  TempDir dir;
  Headless backend(isolated_options(dir));
  for (const auto& c : cases) {
    // The case is captured by reference. That is sound because the server lives only for this
    // iteration.
    StandInServer server([&](const ReceivedRequest&, Connection& conn) { conn.respond(c.status, c.body); });
    const Json reply = backend.call("ollama_list_models", {{"baseUrl", server.url("//")}});
    if (c.names.is_null()) {
      EXPECT_TRUE(error_of(reply).starts_with("Ollama error: ")) << c.body << ": " << reply.dump();
    } else {
      EXPECT_EQ(ok_of(reply), c.names) << c.body;
    }
    // A failed status or body still comes from exactly one GET, and the base's "//" is dropped
    // from the target.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/api/tags");
  }
  const std::string refused = error_of(
      backend.call("ollama_list_models", {{"baseUrl", "http://127.0.0.1:" + std::to_string(closed_port())}}));
  EXPECT_TRUE(refused.starts_with("Ollama error: error sending request for url (")) << refused;
}

TEST(OllamaListModels, TheBodyIsBoundedAt16MiB) {
  const std::string head = R"({"models":[{"name":"llama3:8b"}],)";
  // The list body's bound is 16 MiB, far below the chat reply's 256 MiB. at_bound is exactly that
  // size, and past_bound is one byte more.
  const std::string at_bound = padded_json(16 * kMiB, head), past_bound = padded_json(16 * kMiB + 1, head);
  struct Case {
    const char* name;
    StandInServer::Handler handler;
    bool accepted;
  } cases[] = {
      {"16 MiB exactly", [&](const ReceivedRequest&, Connection& c) { c.respond(200, at_bound); }, true},
      {"a byte more, its length given", [&](const ReceivedRequest&, Connection& c) { c.respond(200, past_bound); },
       false},
      {"a byte more, chunked", repeating(past_bound.substr(0, 16 * kMiB), 1, past_bound.substr(16 * kMiB)), false},
      {"a gigabyte announced", [](const ReceivedRequest&, Connection& c) {
         // Only a few body bytes follow this announced length, yet the same size error is
         // expected. The announced length alone is enough to refuse.
         c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{\"models\":[");
       }, false},
  };
  TempDir dir;
  Headless backend(isolated_options(dir));
  for (auto& c : cases) {
    StandInServer server(c.handler);
    const Json reply = backend.call("ollama_list_models", {{"baseUrl", server.url()}});
    if (c.accepted) {
      EXPECT_EQ(ok_of(reply), Json::array({"llama3:8b"})) << c.name;
    } else {
      EXPECT_EQ(error_of(reply), "Ollama error: error reading response from url (" + server.url("/api/tags") +
                                     "): the response body is larger than 16 MiB")
          << c.name;
    }
  }
}

TEST(OllamaListModels, ABodyNestedTooDeepIsRefusedBeforeParsing) {
  const std::string too_deep = "Ollama error: the document nests deeper than 512 levels";
  struct Case {
    std::string body;
    std::string error;  // empty: read as a list with no models
  } cases[] = {
      {std::string(512, '[') + std::string(512, ']'), ""},
      {std::string(513, '[') + std::string(513, ']'), too_deep},
      {R"({"models":[{"name":"a","x":)" + std::string(600, '[') + std::string(600, ']') + "}]}", too_deep},
      {std::string(16 * kMiB, '['), too_deep},
  };
  TempDir dir;
  Headless backend(isolated_options(dir));
  for (const auto& c : cases) {
    StandInServer server([&](const ReceivedRequest&, Connection& conn) { conn.respond(200, c.body); });
    const Json reply = backend.call("ollama_list_models", {{"baseUrl", server.url()}});
    if (c.error.empty()) {
      EXPECT_EQ(ok_of(reply), Json::array()) << c.body.size();
    } else {
      EXPECT_EQ(error_of(reply), c.error) << c.body.size();
    }
  }
}

}  // namespace
}  // namespace arvelle::test
