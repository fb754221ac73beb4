// A page message nested beyond the bound is refused with a message, before
// anything walks over it, and the bridge serves the next one.
#include <gtest/gtest.h>

#include "window_harness.hpp"

namespace arvelle::test {
namespace {

class PageMessageDepthTest : public WindowTest {};

TEST_F(PageMessageDepthTest, ADeepMessageIsRefusedAndTheBridgeGoesOn) {
  start_shell({{"test_echo_length", Mode::Sync, {{"text", ArgKind::String}}, nullptr,
                [](App&, const Args& args) -> Result<OJson> { return OJson(args.string("text").size()); }}});
  wait_page_ready();
  struct Case {
    int depth;
    nlohmann::json expected;
  };
  // The message object and `args` are two levels of their own.
  const std::vector<Case> cases{
      {510, {{"value", 1}}},
      {511, {{"error", "The bridge message nests arrays or objects too deep"}}},
      {20000, {{"error", "The bridge message nests arrays or objects too deep"}}},
  };
  for (const auto& c : cases) {
    const auto got = page_call(view(), "let v = 0; for (let i = 0; i < " + std::to_string(c.depth) +
                                           "; i++) v = [v];"
                                           "return await arvelle.invoke('test_echo_length', {text: 'a', deep: v});");
    EXPECT_EQ(got, c.expected) << c.depth;
    EXPECT_EQ(page_call(view(), "return await arvelle.invoke('test_echo_length', {text: 'abc'});"),
              (nlohmann::json{{"value", 3}}));
  }
}

}  // namespace
}  // namespace arvelle::test
