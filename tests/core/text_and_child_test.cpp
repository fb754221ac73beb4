// Text helpers and the child-process handle.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "core/json.hpp"
#include "core/text.hpp"
#include "shell/child_process.hpp"
#include "support/processes.hpp"

namespace arvelle::test {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases{
      {"plain /tmp/a", true, "plain /tmp/a"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x8E\xAC", true, "\xF0\x9F\x8E\xAC"},
      {"a\xFF" "b", false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},          // overlong: neither byte begins a sequence
      {"\xED\xA0\x80", false, fffd + fffd + fffd},  // surrogate
      {"\xF0\x80\x80", false, fffd + fffd + fffd},  // overlong four-byte lead
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"end\xE2\x82", false, "end" + fffd},      // cut short: one for the begun sequence
      {"\xE2\x82" "A\xC3\xA9", false, fffd + "A\xC3\xA9"},
      {"\xE2\xC3\xA9", false, fffd + "\xC3\xA9"},  // the breaking byte starts afresh
      {"\x80\x80", false, fffd + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t bound;
    bool exceeds;
  };
  const std::vector<Case> cases{
      {"{}", 1, false},
      {"[[]]", 1, true},
      {"[[]]", 2, false},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {R"(["[[[[", "\"[[[["])", 1, false},  // brackets in strings, escaped quote
      {R"("\\" [[)", 1, true},             // an escaped backslash ends before the quote
      {"]]]][[", 2, false},                 // stray closers never go below zero
      {std::string(100000, '['), kMaxJsonDepth, true},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_exceeds(c.text, c.bound), c.exceeds) << c.text.substr(0, 40);
  }
}

TEST(JsonWriting, WrittenAsItIsSerialisedMatchesTheDump) {
  OJson nested = OJson::object();
  nested["z"] = OJson::array({1, -2, 3.5, nullptr, true});
  nested["a"] = "bad \xff byte, \"quoted\", \u00e9";
  nested["long"] = std::string(100000, 'x') + "\n\t";
  const OJson values[] = {OJson(nullptr), OJson("plain"), OJson(std::string(4096, '\x01')), nested,
                          OJson::array({nested, OJson::object()})};
  for (const auto& value : values) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    write_json(out, value);
    std::string written(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    ASSERT_EQ(std::fread(written.data(), 1, written.size(), out), written.size());
    std::fclose(out);
    EXPECT_TRUE(written == value.dump(-1, ' ', false, OJson::error_handler_t::replace)) << written.substr(0, 80);
  }
}

std::string written_json(const OJson& value) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return "no temporary file";
  write_json(out, value);
  std::string written(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  const size_t got = std::fread(written.data(), 1, written.size(), out);
  std::fclose(out);
  written.resize(got);
  return written;
}

TEST(JsonWriting, PrewrittenTextGoesOutInItsPlaceAndOtherBinaryAsTheDumpHasIt) {
  const std::string text = R"({"segments":[{"text":"caf\u00e9 \"x\""}],"n":1})";
  OJson answer = OJson::object();
  answer["ok"] = prewritten_json(std::vector<std::uint8_t>(text.begin(), text.end()));
  answer["after"] = 2;
  EXPECT_EQ(written_json(answer), "{\"ok\":" + text + ",\"after\":2}");
  EXPECT_EQ(written_json(prewritten_json({})), "");

  // Binary content of any other kind is no prewritten text.
  for (const OJson& other : {OJson::binary({0x7B, 0x7D}), OJson::binary({0x7B, 0x7D}, 0x4B)}) {
    EXPECT_EQ(prewritten_text(other), nullptr);
    EXPECT_EQ(written_json(other), other.dump());
  }
  EXPECT_EQ(prewritten_text(OJson("text")), nullptr);
}

// A writer that hands out its text in pieces of `piece` bytes and counts
// how often it was asked to.
class PiecesWriter : public AnswerWriter {
 public:
  PiecesWriter(std::string text, size_t piece, int& writes) : text_(std::move(text)), piece_(piece), writes_(writes) {}
  void write(const std::function<void(std::string_view)>& put) override {
    ++writes_;
    for (size_t at = 0; at < text_.size(); at += piece_) put(std::string_view(text_).substr(at, piece_));
  }

 private:
  std::string text_;
  size_t piece_;
  int& writes_;
};

TEST(JsonWriting, AStreamedAnswerIsWrittenInItsPlaceOnce) {
  const std::string text = R"({"segments":[{"text":"caf\u00e9 \"x\""}],"n":1})" + std::string(100000, 'y');
  int writes = 0;
  OJson answer = OJson::object();
  answer["ok"] = streamed_json(std::make_unique<PiecesWriter>(text, 7, writes));
  answer["after"] = 2;
  const OJson kept = answer["ok"];
  EXPECT_EQ(written_json(answer), "{\"ok\":" + text + ",\"after\":2}");
  EXPECT_EQ(writes, 1);
  // Once written, the writer is gone: a copy of the value finds nothing.
  EXPECT_EQ(take_answer_writer(kept), nullptr);
  EXPECT_EQ(writes, 1);

  int other_writes = 0;
  const OJson waiting = streamed_json(std::make_unique<PiecesWriter>("[]", 1, other_writes));
  auto writer = take_answer_writer(waiting);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(take_answer_writer(waiting), nullptr);
  EXPECT_EQ(prewritten_text(waiting), nullptr);
  EXPECT_EQ(take_answer_writer(prewritten_json({0x5B, 0x5D})), nullptr);
  EXPECT_EQ(take_answer_writer(OJson::binary({0, 0, 0, 0, 0, 0, 0, 1}, 0x53)), nullptr);
  EXPECT_EQ(take_answer_writer(OJson(1)), nullptr);
}

// Text built from pieces the escaping and the UTF-8 check treat apart:
// every control byte, quote, backslash, DEL, valid sequences of each length
// and the ways a sequence breaks, at every offset against the 8-byte blocks.
std::string generated_text(std::mt19937& random) {
  static const std::vector<std::string> pieces{
      "a", "plain words ", "\"", "\\", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAC", "\xFF", "\x80",
      "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xF0\x9F", "\xC3", "/", "<", "\xEF\xBF\xBD",
      std::string(1, '\0'), std::string(37, 'x')};
  std::string text;
  const int count = static_cast<int>(random() % 24);
  for (int i = 0; i < count; ++i) {
    const unsigned pick = random() % (pieces.size() + 32);
    if (pick < 32)
      text.push_back(static_cast<char>(pick));  // a control byte
    else
      text += pieces[pick - 32];
  }
  return text;
}

OJson generated_value(std::mt19937& random, int depth) {
  switch (random() % (depth > 3 ? 7 : 9)) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    case 2: return static_cast<std::int64_t>(random()) - (std::int64_t{1} << 31) * static_cast<int>(random() % 3);
    case 3: return std::uint64_t{0xFFFFFFFFFFFFFFFFull} - random() % 4;
    case 4: return static_cast<double>(static_cast<int>(random())) / 7.0;
    case 5:
    case 6: return generated_text(random);
    case 7: {
      OJson array = OJson::array();
      for (unsigned i = random() % 5; i > 0; --i) array.push_back(generated_value(random, depth + 1));
      return array;
    }
    default: {
      OJson object = OJson::object();
      for (unsigned i = random() % 5; i > 0; --i) object[generated_text(random)] = generated_value(random, depth + 1);
      return object;
    }
  }
}

TEST(JsonWriting, GeneratedValuesAreWrittenAsTheDumpWritesThem) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 4000; ++round) {
    const OJson value = generated_value(random, 0);
    const std::string expected = value.dump(-1, ' ', false, OJson::error_handler_t::replace);
    ASSERT_TRUE(written_json(value) == expected) << "round " << round << ": " << expected.substr(0, 200);
  }
  // Long text with escapes and non-ASCII far apart, past the writer's blocks.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::string(static_cast<size_t>(i % 97), 'w') + (i % 5 == 0 ? "\n\xC3\xA9\"" : "\t");
  for (const OJson& value : {OJson(text), OJson(text + "\xFF"), OJson::array({text, 1, text})}) {
    EXPECT_TRUE(written_json(value) == value.dump(-1, ' ', false, OJson::error_handler_t::replace));
  }
}

TEST(ChildProcess, ExitWordingAndCollectedOutput) {
  auto ok = run_and_collect({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first.stdout_text, "out");
  EXPECT_EQ(ok->first.stderr_text, "err");
  EXPECT_EQ(ok->second.describe(), "exit status: 3");
  EXPECT_FALSE(ok->second.success());

  auto killed = run_and_collect({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->second.describe(), "signal: 9 (SIGKILL)");

  // Large output on both streams at once cannot stall the child.
  auto big = run_and_collect({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->first.stdout_text.size(), 3000000u);
  EXPECT_EQ(big->first.stderr_text.size(), 3000000u);
  EXPECT_TRUE(big->second.success());
}

TEST(ChildProcess, MissingProgramAndNullInput) {
  auto missing = run_and_collect({"arvelle-no-such-tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Standard input is the null device: `cat` ends at once.
  auto cat = run_and_collect({"cat"});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->first.stdout_text, "");
}

TEST(ChildProcess, KillEndsTheWholeGroupAndDropReaps) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "sleep 100 & echo $!; wait"};
  options.own_process_group = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  std::string line;
  char c;
  while (read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // The grandchild got the same signal (it may linger as a zombie of init).
  for (int i = 0; i < 100 && !process_gone(grandchild); ++i) usleep(10000);
  EXPECT_TRUE(process_gone(grandchild));

  // A handle dropped without a wait kills and reaps its child.
  pid_t pid;
  {
    SpawnOptions sleeper;
    sleeper.argv = {"sleep", "100"};
    auto c2 = ChildProcess::spawn(sleeper);
    ASSERT_TRUE(c2);
    pid = c2->pid();
  }
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace arvelle::test
