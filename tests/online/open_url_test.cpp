// open_external_url hands web, mail and phone URLs to the desktop's opener
// (xdg-open, which honours BROWSER) and refuses every other scheme.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "online_env.hpp"

namespace arvelle::test {
namespace {

// A browser that only notes what it was asked to open.
std::string make_browser(const TempDir& dir, int exit_code) {
  const auto script = dir / "browser.sh";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened.txt").string() + "'\nexit " +
                         std::to_string(exit_code) + "\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

TEST(OpenExternalUrl, AllowedSchemesReachTheBrowserUnchanged) {
  TempDir dir;
  Headless backend(isolated_options(dir, {{"BROWSER", make_browser(dir, 0)}}));
  const std::string urls[] = {"https://www.example.test/watch?v=abc&t=1", "http://127.0.0.1:9/x",
                              "mailto:someone@example.test", "tel:+15551234", "HTTPS://EXAMPLE.TEST/"};
  std::string expected;
  for (const auto& url : urls) {
    EXPECT_EQ(ok_of(backend.call("open_external_url", {{"url", url}})), nullptr) << url;
    expected += url + "\n";
  }
  EXPECT_EQ(read_file(dir / "opened.txt"), expected);
}

TEST(OpenExternalUrl, OtherSchemesAreRefusedWithoutStartingAnything) {
  TempDir dir;
  Headless backend(isolated_options(dir, {{"BROWSER", make_browser(dir, 0)}}));
  const std::string urls[] = {"file:///etc/passwd", "javascript:alert(1)", "not a url", "-e", "/etc/passwd",
                              "ssh://host", ""};
  for (const auto& url : urls) {
    EXPECT_EQ(error_of(backend.call("open_external_url", {{"url", url}})),
              "Refusing to open a URL that is not http, https, mailto or tel: " + url);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "opened.txt"));
}

// A NUL would cut the URL short on its way to the browser, and a line break
// may start a second address after the allowed one.
TEST(OpenExternalUrl, ControlCharactersAreRefusedWithoutStartingAnything) {
  TempDir dir;
  Headless backend(isolated_options(dir, {{"BROWSER", make_browser(dir, 0)}}));
  const std::string urls[] = {std::string("https://x\0/..", 13), "https://x\nfile:///etc/passwd", "https://x/\ta",
                              "https://x/\x7f", "tel:\x1b" "5551234"};
  for (const auto& url : urls)
    EXPECT_EQ(error_of(backend.call("open_external_url", {{"url", url}})),
              "Refusing to open a URL that holds control characters")
        << Json(url).dump();
  EXPECT_FALSE(std::filesystem::exists(dir / "opened.txt"));
}

TEST(OpenExternalUrl, OpenerFailureIsTheRejection) {
  TempDir dir;
  Headless backend(isolated_options(dir, {{"BROWSER", make_browser(dir, 1)}}));
  const std::string error = error_of(backend.call("open_external_url", {{"url", "https://example.test/"}}));
  EXPECT_TRUE(error.starts_with("xdg-open failed (exit status: ")) << error;
}

}  // namespace
}  // namespace arvelle::test
