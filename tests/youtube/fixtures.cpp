/*
 * Helpers for the YouTube tests. They build a media folder once per program with ffmpeg, and they
 * make environment options that point HOME, the XDG folders and PATH into a test's own directory.
 * They also write executable fake tools and read back the arguments those tools logged, record the
 * events an in-process application emits, and list live processes by scanning /proc. The process
 * queries parse every /proc/<pid>/stat afresh on each call, so each answer is a snapshot that
 * processes may already have outrun.
 */
#include "fixtures.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/registries.hpp"

namespace arvelle::test {
namespace {

// std::system returns nonzero both when no shell can run and when the command exits with failure.
// Either case becomes an exception carrying the command text.
void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgid = 0;
};

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names under /proc are processes; entries such as self or sys are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended between the open and the read
    }
    // The command name inside the parentheses may itself contain spaces or parentheses, so parsing
    // starts after the last ')'. Skipping two characters (") ") leaves state, ppid and pgid as the
    // next three fields.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    ProcStat s;
    s.pid = std::stoi(name);
    rest >> s.state >> s.ppid >> s.pgid;
    // If any of the three fields fails to parse, the stream is left failed, and the entry is
    // dropped instead of being stored with partial values.
    if (rest) out.push_back(s);
  }
  return out;
}

}  // namespace

const std::filesystem::path& media_dir() {
  // Function-local statics build the folder once per program, with thread-safe initialisation, and
  // keep it until exit. If ffmpeg fails, the exception leaves `made` uninitialised, so the next
  // call runs the generation again.
  static TempDir dir;
  static bool made = [] {
    const std::string d = dir.path().string();
    run_or_throw("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=5:duration=25 "
                 "-f lavfi -i sine=frequency=440:duration=25 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                 "-c:a aac -shortest '" + d + "/clip.mp4'");
    write_file(dir / "sub.vtt",
               "WEBVTT\n\n00:00:00.500 --> 00:00:02.000\nHello <c>world</c>\n\n"
               "00:00:02.000 --> 00:00:04.250 align:start position:0%\nsecond line\n\n");
    write_file(dir / "page.html",
               "<!DOCTYPE html><html><head><title>Clip page</title>"
               "<meta property=\"og:title\" content=\"Test Clip\"></head><body>"
               "<video controls><source src=\"clip.mp4\" type=\"video/mp4\">"
               "<track kind=\"captions\" src=\"sub.vtt\" srclang=\"en\" label=\"English\"></video>"
               "</body></html>\n");
    return true;
  }();
  (void)made;
  return dir.path();
}

HeadlessOptions isolated(const TempDir& home, const std::filesystem::path& first_on_path) {
  HeadlessOptions o;
  const auto h = home.path();
  std::filesystem::create_directories(h / "Documents");
  o.env["HOME"] = h.string();
  o.env["XDG_DATA_HOME"] = (h / ".local/share").string();
  o.env["XDG_CONFIG_HOME"] = (h / ".config").string();
  o.env["XDG_CACHE_HOME"] = (h / ".cache").string();
  o.env["XDG_DOCUMENTS_DIR"] = (h / "Documents").string();
  const char* path = std::getenv("PATH");
  std::string value = path ? path : "/usr/bin:/bin";
  // An empty path leaves PATH as inherited. Otherwise, fake tools in that folder shadow real
  // programs of the same name.
  if (!first_on_path.empty()) value = first_on_path.string() + ":" + value;
  o.env["PATH"] = value;
  // The proxy variables in both spellings are removed from the child's environment, so requests to
  // the loopback server are not routed through a proxy.
  o.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return o;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> recorded_args(const std::filesystem::path& file) {
  std::vector<std::string> args;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

// The mutex lets emit run on any thread while a test reads events(), which hands back a copy taken
// under the same lock.
void RecordingShell::emit(std::string_view name, const OJson& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload});
}

std::vector<SentEvent> RecordingShell::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

InProcessApp::InProcessApp(const std::filesystem::path& base) : paths(base), app(shell, paths) {
  app.manage(std::make_shared<ProcessRegistry>());
  app.manage(std::make_shared<SidecarRegistry>());
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes())
    if (p.pgid == pgid && p.state != 'Z') out.push_back(p.pid);
  return out;
}

std::vector<pid_t> live_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes())
    if (p.ppid == parent && p.state != 'Z') out.push_back(p.pid);
  return out;
}

}  // namespace arvelle::test
