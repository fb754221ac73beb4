// An isolated user for the storage tests: home, Documents, data and config
// folders in one temporary folder, and a headless backend that sees them.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {

namespace fs = std::filesystem;

struct StorageEnv {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path docs = home / "Documents";
  fs::path data = tmp / "data";
  fs::path config = tmp / "config";
  // The default workspace root: <Documents>/Arvelle.
  fs::path root = docs / "Arvelle";

  StorageEnv() {
    fs::create_directories(docs);
    fs::create_directories(config);
  }

  fs::path app_data() const { return data / "com.tandrel.arvelle"; }

  void set_output_path(const std::string& output_path) const {
    fs::create_directories(app_data());
    write_file(app_data() / "settings.json", Json{{"output_path", output_path}}.dump(2));
  }

  HeadlessOptions options() const {
    HeadlessOptions o;
    o.env = {{"HOME", home.string()},
             {"XDG_DATA_HOME", data.string()},
             {"XDG_CONFIG_HOME", config.string()},
             {"XDG_DOCUMENTS_DIR", docs.string()}};
    return o;
  }

  std::unique_ptr<Headless> start() const { return std::make_unique<Headless>(options()); }
};

inline std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Forks a child that runs `warm_up` and then `write_forever`, lets it work
// for `delay` once the warm-up is over, then kills it with SIGKILL and
// reaps it. Spinning hits the chosen moment far closer than a sleep would.
// A freshly forked child pays for copying the pages it first touches, which
// can take several times as long as a write; a warm-up write puts the kills
// among the writes proper.
inline void kill_writer_after(const std::function<void()>& write_forever, std::chrono::microseconds delay,
                              const std::function<void()>& warm_up = {}) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (warm_up) warm_up();
    (void)!::write(ready[1], "r", 1);
    write_forever();
    ::_exit(0);
  }
  char byte;
  (void)!::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// How long one call of `write` takes in a forked child once a first call
// has paid for the child's copied pages: the median of several, in
// microseconds. Kill tests spread their kills over a few of these.
inline std::chrono::microseconds time_of_a_write_in_a_child(const std::function<void(int)>& write) {
  int result[2];
  if (::pipe(result) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    write(0);
    std::vector<long> took;
    for (int i = 1; i <= 9; ++i) {
      const auto start = std::chrono::steady_clock::now();
      write(i);
      took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                         .count());
    }
    std::nth_element(took.begin(), took.begin() + 4, took.end());
    (void)!::write(result[1], &took[4], sizeof took[4]);
    ::_exit(0);
  }
  ::close(result[1]);
  long median = 0;
  const bool got = ::read(result[0], &median, sizeof median) == static_cast<ssize_t>(sizeof median);
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) throw std::runtime_error("the timing child gave no answer");
  return std::chrono::microseconds(median);
}

// A folder in memory when the system has one: a killed writer waits for
// its sync to finish before it dies, and on a disk that wait would make
// up most of the test's time. Killing tests the same steps either way.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                       "arvelle-kill-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path operator/(const std::string& name) const { return path / name; }
};

inline std::string outside_root_message(const std::string& canonical) {
  return "Refusing to delete directory outside workspace root: " + canonical;
}

}  // namespace arvelle::test
