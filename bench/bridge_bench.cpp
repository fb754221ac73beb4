// Round trips through the real `arvelle --headless` bridge beside a bare
// line-answering peer over the same pipes (this program again, reading with
// read(2) in large blocks and printing one short line per line read: the
// floor of any JSON-lines bridge):
//   - blocks of 500 sequential calls of a main-thread command and of a
//     blocking-pool command (per call);
//   - bursts of 64 blocking calls sent at once (per burst);
//   - one command with a 10 MB argument (the input side of the bridge).
// The sides alternate (A B B A ...).
#include "bench_support.hpp"

namespace {

using namespace arvelle::bench;

class Peer {
 public:
  Peer() : process_({"/proc/self/exe", "--peer"}, {}) {}
  void send(const std::string& line) { process_.send(line); }
  void read() { process_.next_line(); }

 private:
  LinePeer process_;
};

int peer_main() {
  static char buf[1 << 20];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == '\n' && ::write(1, "{}\n", 3) != 3) return 1;
  }
}

double per_call(int calls, const std::function<void()>& one) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) one();
  return seconds_since(start) / calls;
}

int bench_main() {
  Backend backend;
  Peer peer;
  std::vector<Figure> figures;
  for (const auto& [cmd, label] : {std::pair{"get_app_data_dir", "main-thread command, per call"},
                                   {"get_app_settings", "blocking-pool command, per call"}}) {
    const std::string line = backend.line(cmd, nlohmann::json::object());
    figures.push_back(alternate(
        label, pairs(10), [&] { return per_call(500, [&] { backend.call(line); }); },
        [&] { return per_call(500, [&] { peer.send(line), peer.read(); }); }));
  }

  figures.push_back(alternate(
      "64 blocking calls at once, per burst", pairs(40),
      [&] {
        std::vector<std::string> lines;
        for (int i = 0; i < 64; ++i) lines.push_back(backend.line("get_app_settings", nlohmann::json::object()));
        const auto start = Clock::now();
        backend.send_all(lines);
        return seconds_since(start);
      },
      [&] {
        const std::string line = "{\"id\":1,\"cmd\":\"get_app_settings\",\"args\":{}}\n";
        const auto start = Clock::now();
        for (int i = 0; i < 64; ++i) peer.send(line);
        for (int i = 0; i < 64; ++i) peer.read();
        return seconds_since(start);
      }));

  // 10 MB in a member the command does not read, beside a folder that does
  // not exist: the command reads nothing and answers null, so the time is
  // that of carrying the line in, parsing it and handing its arguments over
  // (a 10 MB path would time the command's own path handling as well).
  const std::string big = backend.line("read_project_manifest",
                                       {{"dir", "/nonexistent-arvelle-bench"}, {"note", std::string(10 << 20, 'a')}});
  Figure f = alternate(
      "a 10 MB argument", pairs(9), [&] { return backend.timed_call(big); },
      [&] {
        const auto start = Clock::now();
        peer.send(big);
        peer.read();
        return seconds_since(start);
      });
  char note[64];
  std::snprintf(note, sizeof note, "bridge input %.0f MB/s", 10 / median(f.program));
  f.note = note;
  figures.push_back(std::move(f));

  print_figures(
      "arvelle = the headless bridge; peer = a bare read(2) loop "
      "answering each line.",
      "arvelle", "bare loop", figures);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--peer") return peer_main();
  return guarded_main("bridge_bench", bench_main);
}
