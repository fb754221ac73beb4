// In a sanitizer build, the programs a test starts (the backend, the test
// host, the transcription sidecar) write their AddressSanitizer and
// UndefinedBehaviorSanitizer reports into a folder of this test program's
// own; a test after which a report is found there fails with it. A report of
// the test program itself stops it on the spot, so that one needs nothing.
//
// Active only when the test script names the report folder in
// ARVELLE_SANITIZER_REPORT_DIR; linked into every test program.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace arvelle::test {
namespace {

namespace fs = std::filesystem;

// The options text with log_path set to `path` (options are separated by
// colons; a later option of the same name would win, so any earlier one is
// dropped).
std::string with_log_path(const char* options, const std::string& path) {
  std::string out;
  std::stringstream in(options ? options : "");
  for (std::string item; std::getline(in, item, ':');) {
    if (item.empty() || item.starts_with("log_path=")) continue;
    out += item + ":";
  }
  return out + "log_path=" + path;
}

class ReportWatch : public ::testing::EmptyTestEventListener {
 public:
  explicit ReportWatch(fs::path folder) : folder_(std::move(folder)) {}

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      if (!reported_.insert(it->path()).second) continue;
      std::ifstream file(it->path());
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      constexpr size_t kShown = 16000;
      if (text.size() > kShown) text = text.substr(0, kShown) + "\n[... cut]";
      ADD_FAILURE() << "a program this test started reported (" << it->path().string() << "):\n" << text;
    }
  }

 private:
  fs::path folder_;
  std::set<fs::path> reported_;
};

const bool installed = [] {
  const char* root = std::getenv("ARVELLE_SANITIZER_REPORT_DIR");
  if (!root || !*root) return false;
  const fs::path folder = fs::path(root) / ("pid-" + std::to_string(getpid()));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  // Children inherit these; this program's own runtime has already read its
  // options and keeps reporting on standard error.
  const std::string log = (folder / "report").string();
  setenv("ASAN_OPTIONS", with_log_path(std::getenv("ASAN_OPTIONS"), log).c_str(), 1);
  setenv("UBSAN_OPTIONS", with_log_path(std::getenv("UBSAN_OPTIONS"), log).c_str(), 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReportWatch(folder));
  return true;
}();

}  // namespace
}  // namespace arvelle::test
