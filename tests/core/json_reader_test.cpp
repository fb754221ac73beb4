// The reader of JSON from outside: the same verdict and the same values as
// nlohmann's parser, a depth bound that never recurses past it, and the
// source text of top-level members.
#include <gtest/gtest.h>

#include "core/json_reader.hpp"
#include "support/wide_numbers.hpp"

namespace arvelle {
namespace {

// Equal values of equal kinds all the way down (1, 1u and 1.0 compare equal
// in nlohmann; they are not the same reading).
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !same(*it, b[it.key()])) return false;
    return true;
  }
  if (a.is_number_float()) return a.dump() == b.dump();
  return a == b;
}

void expect_as_nlohmann(const std::string& text) {
  const Json expected = Json::parse(text, nullptr, false);
  const JsonDocument doc = read_json(text);
  if (expected.is_discarded()) {
    EXPECT_EQ(doc.status, JsonDocument::Status::Invalid) << text.substr(0, 80);
    EXPECT_FALSE(doc.error.empty());
  } else {
    ASSERT_EQ(doc.status, JsonDocument::Status::Ok) << text.substr(0, 80) << ": " << doc.error;
    EXPECT_TRUE(same(doc.value, expected)) << text.substr(0, 80) << " read as " << doc.value.dump();
  }
}

TEST(JsonReader, AcceptsAndReadsExactlyWhatNlohmannDoes) {
  const std::vector<std::string> cases{
      // literals and structure
      "null", "true", "false", "nul", "tru", "falsey", "", " ", "[]", "{}", "[1,]", "[,1]", "{\"a\":1,}",
      "{\"a\" 1}", "{a:1}", "{\"a\":1 \"b\":2}", "[1 2]", " \t\r\n[ 1 , {\"a\" : [ ] } ]\n ", "[1]x", "[1] ",
      "{\"a\":1,\"a\":[2]}", "\xEF\xBB\xBF{\"bom\":1}", "\xEF\xBB{}", "[[[]]", "[]]", "{\"a\":{\"b\":{}}}",
      // numbers: integer kinds, overflow to float, grammar
      "0", "-0", "7", "-7", "01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "1E+2", "1e-2", "-0.0", "1.5e300",
      "18446744073709551615", "18446744073709551616", "9223372036854775807", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "1e400", "-1e400", "1e-400", "0.1", "2.5E-3",
      "[1.0,2,-3]", "1x", "0x10", "--1", "1.e5", "1e5.5",
      // strings: escapes, surrogates, UTF-8, control characters
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u20AC")", R"("\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\u12G4")", R"("\x")",
      "\"tab\there\"", "\"nl\nhere\"", "\"del\x7Fok\"", "\"caf\xC3\xA9\"", "\"\xE2\x82\xAC\"",
      "\"\xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xE2\x82\"", "\"\x80\"", "\"\xFF\"", "\"open",
      "\"a\\", "\"\\u", "{\"k\xC3\xA9y\":\"v\"}", "{\"\\u0041\":1}",
  };
  for (const auto& text : cases) expect_as_nlohmann(text);
  // An empty view that points nowhere is no JSON either.
  EXPECT_EQ(read_json(std::string_view()).status, JsonDocument::Status::Invalid);
}

TEST(JsonReader, NumbersAndBytesOnWhichRapidJsonAndNlohmannDiffer) {
  // The largest double written out in full, and just past what rounds to it.
  const std::string dbl_max =
      "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045"
      "89535143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084551339423"
      "04583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";
  const std::vector<std::string> cases{
      // zero with an exponent past a double's
      "0e400", "-0E+999", "0.000e309", "[1,0e400,-0.0e99999]", "{\"id\":0e309}", "1e309", "0.1e310",
      dbl_max, "-" + dbl_max, dbl_max + "9", dbl_max + ".5e0", "[" + dbl_max + "0]", "0e400x", "0e400.5", "00e400",
      // a NUL byte ends the text; bytes 0x1A-0x1F slip through RapidJSON's 16-byte scan
      std::string("[1]\0", 4), std::string("[1] \0x\x1A", 7), std::string("[1\0]", 5), std::string("\"a\0\"", 4),
      std::string("\0", 1), std::string("0e400\0", 6),
      "\"" + std::string(40, 'a') + "\x1A" + std::string(40, 'a') + "\"", "[1]\x1F",
      // lone surrogates, as names too
      R"({"\udc00":1})", R"(["a\ud800b"])", R"(["\udbff\udfff"])"};
  for (const auto& text : cases) expect_as_nlohmann(text);

  std::string many = "[";
  for (int i = 0; i < 16; ++i) many += "0e" + std::to_string(400 + i) + ",";
  many += "7]";
  expect_as_nlohmann(many);
  const JsonDocument doc = read_json(R"({"id":-0e999,"n":1})");
  ASSERT_EQ(doc.status, JsonDocument::Status::Ok);
  EXPECT_EQ(doc.value["id"].dump(), "-0.0");
  const auto span = doc.member_span("id");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, 6u);
  EXPECT_EQ(span->end, 12u);
}

TEST(JsonReader, AnyCountOfNumbersTooWideForRapidJsonIsReadAsNlohmannReadsIt) {
  const std::string dbl_max = test::largest_double_in_full();
  // Numbers whose digits or exponent pass a double's though their value
  // fits, numbers that fit nothing, and malformed ones beside them.
  const std::vector<std::string> kinds{"0e400", "-0E+999", "0.000e309", "1" + std::string(400, '0') + "e-300",
                                       "-1" + std::string(330, '7') + ".5e-40", dbl_max, "-" + dbl_max + ".0",
                                       "0e-400", "2e+00300", "-0e-0"};
  for (const auto& kind : kinds) {
    std::string line = "[";
    for (int i = 0; i < 10000; ++i) line += kind + ",";
    line.back() = ']';
    expect_as_nlohmann(line);
  }
  std::string mixed = "{\"n\":[";
  for (int i = 0; i < 10000; ++i) mixed += kinds[i % kinds.size()] + (i % 7 == 0 ? " , " : ",");
  mixed.back() = ']';
  mixed += ",\"id\":-0E+999 ,\"m\":{\"x\":" + dbl_max + "}}";
  expect_as_nlohmann(mixed);
  const JsonDocument doc = read_json(mixed);
  ASSERT_EQ(doc.status, JsonDocument::Status::Ok) << doc.error;
  const auto span = doc.member_span("id");
  ASSERT_TRUE(span);
  EXPECT_EQ(mixed.substr(span->begin, span->end - span->begin), "-0E+999");
  // One that no double holds, after all those that one does, and numbers
  // broken at each of their parts.
  for (const auto& text : {mixed.substr(0, mixed.size() - 1) + ",\"big\":1e309}", std::string("[-]"), std::string("[-a]"),
                           std::string("[1.]"), std::string("[0.e1]"), std::string("[1e]"), std::string("[1E-]"),
                           std::string("[1.5E+-3]"), std::string("[-01]"), std::string("[- 1]"),
                           std::string("{\"a\":-}"), std::string("[1,-"), std::string("0e400 1")})
    expect_as_nlohmann(text);
}

TEST(JsonReader, SpecialBytesAtEveryPlaceOfALongString) {
  // The string scan takes several bytes at a time: every special byte is
  // seen wherever it falls within a block and at the very end.
  const std::vector<std::string> specials{"\\\"", "\\\\", "\\n", "\\u00e9", "\xC3\xA9", "\xE2\x82\xAC",
                                          "\x01", "\x1F", "\xC3", "\x80", "\"", "\x7F"};
  for (const auto& special : specials) {
    for (size_t at = 0; at <= 40; ++at) {
      std::string body(40, 'a');
      body.insert(at, special);
      expect_as_nlohmann("\"" + body + "\"");
      expect_as_nlohmann("[\"" + body + "\",1]");
    }
  }
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = ' ';
  big.replace(big.size() / 2, 7, "\\u20AC\xC3\xA9");
  expect_as_nlohmann("{\"manifestJson\":\"" + big + "\"}");
}

TEST(JsonReader, NestingAtTheBoundIsReadBeyondItLeftOut) {
  const size_t bound = 32;
  const std::string at_bound = std::string(bound, '[') + std::string(bound, ']');
  const JsonDocument ok = read_json(at_bound, bound);
  EXPECT_EQ(ok.status, JsonDocument::Status::Ok);
  EXPECT_EQ(ok.value.dump(), at_bound);

  // One level more: the value is kept, the part too deep is left out.
  const std::string deep = "{\"a\":1,\"b\":" + std::string(bound, '[') + std::string(bound, ']') + ",\"c\":[2]}";
  const JsonDocument doc = read_json(deep, bound);
  EXPECT_EQ(doc.status, JsonDocument::Status::TooDeep);
  EXPECT_EQ(doc.value, (Json{{"a", 1}, {"c", {2}}}));

  // Far too deep for any recursion, brackets inside strings not counted.
  const std::string hostile = "[\"[[[\"," + std::string(1'000'000, '[') + "\"]\"" + std::string(1'000'000, ']') + "]";
  const JsonDocument h = read_json(hostile);
  EXPECT_EQ(h.status, JsonDocument::Status::TooDeep);
  EXPECT_EQ(h.value, Json::array({"[[["}));
  // Unclosed, too deep: not JSON.
  EXPECT_EQ(read_json(std::string(1'000'000, '{')).status, JsonDocument::Status::Invalid);
  EXPECT_EQ(read_json("[" + std::string(600, '[') + "\"\\\"]" + std::string(601, ']')).status,
            JsonDocument::Status::Invalid);
}

TEST(JsonReader, TopLevelMembersKeepTheirSourceText) {
  struct Case {
    std::string text;
    std::optional<std::string> id_text;
  };
  const std::string deep_id = std::string(600, '[') + std::string(600, ']');
  const std::vector<Case> cases{
      {R"({"id":123456789012345678901234567890,"cmd":"x"})", "123456789012345678901234567890"},
      {R"({"cmd":"x", "id" :  1.50 })", "1.50"},
      {R"({"id":"a\u0041"})", R"("a\u0041")"},
      {R"({"id":[1, {"b":-0}]})", R"([1, {"b":-0}])"},
      {R"({"id":1,"id":2})", "2"},
      {R"({"cmd":"x"})", std::nullopt},
      {R"({"nested":{"id":5}})", std::nullopt},
      {"{\"id\":" + deep_id + "}", std::nullopt},
      {"{\"id\":1,\"id\":" + deep_id + "}", std::nullopt},
      {"{\"id\":7,\"args\":" + deep_id + "}", "7"},
  };
  for (const auto& c : cases) {
    const JsonDocument doc = read_json(c.text);
    ASSERT_NE(doc.status, JsonDocument::Status::Invalid) << c.text;
    const auto span = doc.member_span("id");
    ASSERT_EQ(span.has_value(), c.id_text.has_value()) << c.text;
    if (span) {
      EXPECT_EQ(c.text.substr(span->begin, span->end - span->begin), *c.id_text);
      // The value holds the same member as the text.
      EXPECT_EQ(doc.value["id"], Json::parse(*c.id_text));
    } else {
      EXPECT_FALSE(doc.value.contains("id")) << c.text;
    }
  }
}

}  // namespace
}  // namespace arvelle
