// The fixture of the headless YouTube tests: an isolated home, a work
// folder, the local server with the lavfi media, and fake yt-dlp scripts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures.hpp"
#include "local_server.hpp"

namespace arvelle::test {

class YoutubeTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;
  LocalServer server{media_dir()};

  // A fake yt-dlp: records its arguments in work/args.txt, then runs `body`.
  std::filesystem::path fake_ytdlp(const std::string& body) {
    const std::filesystem::path bin = work / "bin";
    write_script(bin / "yt-dlp", "printf '%s\\n' \"$@\" > '" + (work / "args.txt").string() + "'\n" + body);
    return bin;
  }
};

}  // namespace arvelle::test
