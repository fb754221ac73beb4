// What the YouTube commands share: how yt-dlp is started for a short run
// and how its output splits into lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/child_process.hpp"

namespace arvelle {

inline constexpr const char* kYtdlpNotFound = "yt-dlp not found: {}";

// yt-dlp's options, then "--" and the address: an address that begins
// with '-' (say "--config-locations=FILE") is then never read as an option.
std::vector<std::string> ytdlp_argv(std::vector<std::string> options, const std::string& url);

struct ShortRun {
  CollectedOutput output;
  ExitStatus status;
};

// A short run: both streams collected whole, standard input from the null
// device, not registered (Quit does not stop it). `start_failure` words a
// program that cannot be started ("{}": the system's text).
Result<ShortRun> short_run(const std::vector<std::string>& argv, std::string_view start_failure);

// Lines split at line feeds, with a carriage return before a line feed
// dropped; the piece after a final line feed is not a line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace arvelle
