// A page message is read as the bridge's lines are: numbers whose digits or
// exponent pass a double's, though their value fits, are read in any count.
#include <gtest/gtest.h>

#include "support/wide_numbers.hpp"
#include "window_harness.hpp"

namespace arvelle::test {
namespace {

class PageMessageNumbersTest : public WindowTest {};

TEST_F(PageMessageNumbersTest, AnyCountOfWideNumbersIsReadAsNlohmannReadsIt) {
  start_shell({{"test_values_read", Mode::Sync, {{"values", ArgKind::Array}}, nullptr,
                [](App&, const Args& args) -> Result<OJson> { return OJson(args.value("values").dump()); }}});
  wait_page_ready();
  const std::string numbers = wide_numbers_array(10000);
  // No script value is written as such text: the page's JSON.stringify
  // puts it in place of a marker for this one call.
  const auto got = page_call(view(), R"(
    const stringify = JSON.stringify;
    JSON.stringify = (value) => stringify(value).replace('"@NUMBERS@"', )" +
                                         nlohmann::json(numbers).dump() + R"();
    try {
      return await arvelle.invoke('test_values_read', {values: '@NUMBERS@'});
    } finally {
      JSON.stringify = stringify;
    })");
  EXPECT_EQ(got, (nlohmann::json{{"value", nlohmann::json::parse(numbers).dump()}})) << got.dump().substr(0, 200);
}

}  // namespace
}  // namespace arvelle::test
