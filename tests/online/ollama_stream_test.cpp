// The reader of a streamed chat answer, line by line, checked against a
// full JSON reader as the judge of what a line holds.
#include <gtest/gtest.h>

#include "online/ollama.hpp"

namespace arvelle::test {
namespace {

// What a document reader takes from one line: message.content when the line
// is JSON and that member is a string.
std::string judged_content(const std::string& line) {
  // Parsing without exceptions turns malformed text into a discarded value, so garbage, trailing
  // text, bad escapes and unclosed objects all count as holding no content. Duplicate members are
  // resolved the way this parser resolves them, and the stream reader has to match that.
  const Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return "";
  auto message = value.find("message");
  if (message == value.end() || !message->is_object()) return "";
  auto content = message->find("content");
  return content != message->end() && content->is_string() ? content->get<std::string>() : "";
}

// The whole text goes in as one piece, and both feed and finish must report success for the
// gathered content to count.
std::string read_lines(const std::string& text) {
  OllamaStreamReader reader;
  EXPECT_TRUE(reader.feed(text));
  EXPECT_TRUE(reader.finish());
  return reader.take_content();
}

// The judge decides each line, covering escapes, lone surrogates, duplicate members, nested
// look-alike members, strict number and quote rules, and roots that are not objects.
TEST(OllamaStream, EachLineYieldsWhatAJsonReaderFindsInIt) {
  const std::string lines[] = {
      R"({"message":{"content":"plain"}})",
      R"({"message":{"content":"esc \/ \" \\ \b\f\n\r\t \u00e9 \ud83d\ude00"}})",
      R"({"model":"m","message":{"role":"assistant","content":"x"},"n":-1.5e+3,"t":true,"f":false,"z":null,"a":[1,[2,{}]],"o":{"message":{"content":"no"}}})",
      R"({"message":{"content":"first"},"message":{"role":"later, without content"}})",
      R"({"message":{"content":"a","content":7}})",
      R"({"message":{"content":7,"content":"b"}})",
      R"({ "message" : { "content" : "spaced" } })",
      R"({"message":{"content":"trailing"}} x)",
      R"({"message":{"content":"comma"},})",
      R"({"message":{"content":"lone \ud800 surrogate"}})",
      R"({"message":{"content":"lone \udc00 trailing"}})",
      "{\"message\":{\"content\":\"raw\ttab\"}}",
      R"({"message":{"content":"zero"},"n":01})",
      R"({"message":{"content":"bad number"},"n":1.})",
      R"({"message":{"content":"bad escape \x"}})",
      R"({'message':{'content':'quotes'}})",
      R"([{"message":{"content":"in an array"}}])",
      R"({"message":["content","x"]})",
      R"({"message":{"content":"unclosed")",
      R"("just a string")",
      R"(42)",
  };
  // The line end is appended so each line is complete before finish.
  for (const auto& line : lines) EXPECT_EQ(read_lines(line + "\n"), judged_content(line)) << line;
}

TEST(OllamaStream, DeepNestingIsSkippedNotFollowed) {
  // The 200000 open brackets hold no content. The line after them must still be read, so skipping
  // the deep line may not end the stream.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(read_lines(deep + "\n{\"message\":{\"content\":\"after\"}}\n"), "after");
}

TEST(OllamaStream, GrowingTextHandsOverExactlyWhatWasAppended) {
  // Sizes about the first mapping (64 KiB), its growth and the 1 MiB steps
  // of the hand-over, appended in pieces of awkward sizes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{(1 << 20) + 3}, std::size_t{(5 << 20) + 4097}}) {
    std::string expected(size, '\0');
    // The pattern has no short period: i=0 gives 'a', i=1 gives 'h', and the i/4093 term shifts it
    // again every 4093 bytes. A dropped, doubled or misplaced piece therefore shows as a mismatch.
    for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    GrowingText text;
    // The piece sizes run 1, 4, 13, 40, 121 and so on, staying under 100004 bytes. Many appends
    // therefore straddle the sizes above.
    for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 % 100003 + 1)
      text.append(std::string_view(expected).substr(at, piece));
    EXPECT_EQ(text.size(), size);
    const std::string taken = text.take();
    EXPECT_TRUE(taken == expected) << size << ": " << taken.size();
    // take leaves the text empty, and the appends that follow must start afresh.
    EXPECT_TRUE(text.empty());
    text.append("again");
    EXPECT_EQ(text.take(), "again") << "usable after a hand-over";
  }
}

TEST(OllamaStream, LinesCutAtEveryByteGiveTheSameText) {
  const std::string text =
      "{\"message\":{\"content\":\"d\xc3\xa9j\xc3\xa0 \"}}\r\n\n{\"message\":{\"content\":\"vu\"}}\n{\"x\":1}";
  // The cut falls at every byte, including between CR and LF, inside the two-byte letters, and
  // inside the final line. That line has no line end and adds nothing.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    OllamaStreamReader reader;
    ASSERT_TRUE(reader.feed(text.substr(0, cut)));
    ASSERT_TRUE(reader.feed(text.substr(cut)));
    ASSERT_TRUE(reader.finish());
    EXPECT_EQ(reader.take_content(), "d\xc3\xa9j\xc3\xa0 vu") << cut;
  }
}

}  // namespace
}  // namespace arvelle::test
