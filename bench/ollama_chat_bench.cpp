// ollama_chat through the real `arvelle --headless` process against a local
// stand-in Ollama on 127.0.0.1, beside a minimal peer doing the same read:
// one command line in, the streamed answer read and its message contents
// joined, one answer line out. Two shapes of reply: lines of short tokens as
// a model streams them, and lines of 1 MiB pieces (the text nearly the whole
// stream). Both processes are measured the same way from outside: the time
// from sending the command to its answer line, and the peak of resident
// memory above what the process held just before (its high-water mark is
// reset first). Goal: arvelle's peak at most 1.5 x the reply.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Each shape runs this many rounds; with an odd count the median below is the middle round.
constexpr int kRounds = 5;
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Shape {
  const char* name;
  std::size_t piece_bytes;   // the content of one line
  std::size_t stream_bytes;  // about this much NDJSON in all
};
// The second shape's pieces are 128 bytes short of a MiB, so a line with its JSON envelope comes
// out near 1 MiB.
constexpr Shape kShapes[] = {
    {"token lines, 64 MiB stream", 48, 64 * kMiB},
    {"1 MiB lines, 96 MiB stream", kMiB - 128, 96 * kMiB},
};

// content_bytes is the text a reader must join, used to check an answer's length.
struct Answer {
  std::string http;  // the whole HTTP answer, chunked as Ollama sends it
  std::size_t ndjson_bytes = 0;
  std::size_t content_bytes = 0;
};

// Lines are added only while the body stays within stream_bytes, then a done line closes the
// stream; content_bytes counts the pieces alone.
Answer build_answer(const Shape& shape) {
  const std::string piece(shape.piece_bytes, 'x');
  const std::string line =
      R"({"model":"bench","created_at":"2025-01-01T00:00:00.000000Z","message":{"role":"assistant","content":")" +
      piece + "\"},\"done\":false}\n";
  std::string body;
  body.reserve(shape.stream_bytes + line.size() + 128);
  Answer answer;
  while (body.size() + line.size() <= shape.stream_bytes) {
    body += line;
    answer.content_bytes += piece.size();
  }
  body += R"({"model":"bench","message":{"role":"assistant","content":""},"done":true,"eval_count":1})" "\n";
  answer.ndjson_bytes = body.size();
  answer.http = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
  answer.http.reserve(body.size() + body.size() / 1000 + 256);
  // The body goes out as HTTP chunks of 16384 bytes, each headed by its size in hex: a full chunk
  // is headed "4000\r\n", so a 64 MiB body makes about 4096 chunks. Each chunk adds 8 bytes, well
  // under the body.size()/1000 reserved above.
  for (std::size_t at = 0; at < body.size(); at += 16384) {
    const std::size_t n = std::min<std::size_t>(16384, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    answer.http += size;
    answer.http.append(body, at, n);
    answer.http += "\r\n";
  }
  // A zero-size chunk ends the chunked body.
  answer.http += "0\r\n\r\n";
  return answer;
}

// The stand-in runs in a child process of its own and sends the same
// prepared answer to every chat request.
class StandInOllama {
 public:
  explicit StandInOllama(const std::string& answer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so bind takes any free loopback port and getsockname reads back which one.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd, 8);
    // The child serves until it is killed; the parent only needs the port, so it closes its copy
    // of the listening socket.
    child_ = ::fork();
    if (child_ == 0) {
      serve(fd, answer);
      ::_exit(0);
    }
    ::close(fd);
  }
  // The server loops forever, so it is killed and then reaped.
  ~StandInOllama() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void serve(int fd, const std::string& answer) {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      std::string request;
      std::size_t head_end;
      // Reads until the blank line that ends the head; head_end is its offset.
      while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The request body is read too, so closing never resets the connection.
      const auto length_at = request.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; the match is case-sensitive, and a missing header
      // counts as no body.
      const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
      // The body starts 4 bytes past head_end; reading stops once all of it is in.
      while (head_end != std::string::npos && request.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        // MSG_NOSIGNAL keeps a client that closes early from raising SIGPIPE in the server; the
        // loop then just stops.
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }
  int port_ = 0;
  pid_t child_ = -1;
};

// ---- the minimal peer: `ollama_chat_bench --peer`, a JSON-lines process
// like the bridge, doing the read in the plainest way.

class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~Socket() { ::close(fd_); }
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One line without its CRLF.
  std::string line() {
    std::string out;
    // Reads byte by byte through the buffer up to the newline; a closed connection throws from
    // fill instead of ending the line.
    for (char c; (c = get()) != '\n';) out.push_back(c);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }
  // Hands `n` bytes to `sink` as they come.
  template <class Sink>
  void read(std::size_t n, Sink&& sink) {
    while (n > 0) {
      if (at_ == end_) fill();
      // Each view handed to sink points into buf_ and is valid only during that call, since the
      // next fill overwrites it.
      const std::size_t take = std::min(n, end_ - at_);
      sink(std::string_view(buf_ + at_, take));
      at_ += take;
      n -= take;
    }
  }

 private:
  char get() {
    if (at_ == end_) fill();
    return buf_[at_++];
  }
  // A refill replaces the whole buffer, so it runs only once every buffered byte has been taken.
  void fill() {
    const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n <= 0) throw std::runtime_error("the stand-in closed early");
    at_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  int fd_;
  char buf_[65536];
  std::size_t at_ = 0, end_ = 0;
};

json peer_chat(const json& args) {
  const std::string base = args.at("baseUrl");
  // The port is the text after the last colon of baseUrl, which base_url writes last.
  Socket socket(std::stoi(base.substr(base.rfind(':') + 1)));
  const std::string body = json{{"messages", json::array({{{"content", args.at("prompt")}, {"role", "user"}}})},
                                {"model", args.at("model")},
                                {"stream", true}}
                               .dump();
  socket.send_all("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  // Skips the response head up to its empty line; the status and headers are not checked.
  while (!socket.line().empty()) {
  }
  std::string content, line;
  auto take_line = [&] {
    // A line that fails to parse comes back discarded, not an object, and is skipped, as is a
    // message without string content.
    const json value = json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("message") && value["message"].is_object()) {
      const json& piece = value["message"]["content"];
      if (piece.is_string()) content += piece.get_ref<const std::string&>();
    }
    line.clear();
  };
  // Each chunk's size line is read in hex and a zero size ends the loop; the socket.line() after
  // each chunk's data takes its trailing CRLF.
  for (std::size_t size; (size = std::stoul(socket.line(), nullptr, 16)) > 0;) {
    socket.read(size, [&](std::string_view bytes) {
      // An NDJSON line can cross chunk boundaries, so bytes before a newline join what line
      // already holds, and a tail without a newline waits in line for the next chunk.
      for (std::size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
        line.append(bytes.substr(0, nl));
        take_line();
      }
      line.append(bytes);
    });
    socket.line();
  }
  // A last line with no newline is still taken.
  if (!line.empty()) take_line();
  // nlohmann::json keeps object keys sorted, so this dumps as content then model, and the answer
  // as id then ok, which is the head measure checks.
  json reply = json::object();
  reply["content"] = std::move(content);
  reply["model"] = args.at("model");
  return reply;
}

int run_peer() {
  for (std::string text; std::getline(std::cin, text);) {
    json message = json::parse(text);
    json answer = json::object();
    answer["id"] = message["id"];
    // Any other command, such as the warm-up in measure, is answered with a null ok.
    answer["ok"] = message["cmd"] == "ollama_chat" ? peer_chat(message["args"]) : json(nullptr);
    // Flushed so the parent's getline sees each answer line at once.
    std::cout << answer << '\n' << std::flush;
  }
  return 0;
}

// ---- the measuring side.

long status_kib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  throw std::runtime_error(std::string("no ") + key);
}

// A JSON-lines process: `arvelle --headless` or the peer.
class LineProcess {
 public:
  LineProcess(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child stdin and stdout without close-on-exec, while every pipe end itself
    // closes on exec; stderr is inherited.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Both processes get the same small environment, with HOME and the XDG folders inside the
    // temporary home.
    std::vector<std::string> env_text = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                         "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env, argv = {const_cast<char*>(program.c_str())};
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  // Closing the child's stdin gives it end of input, so it can exit before waitpid reaps it.
  ~LineProcess() {
    ::close(to_);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(from_);
    std::free(line_);
  }
  // Sends one line, reads one answer line.
  std::string_view call(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write");
    const ssize_t n = ::getline(&line_, &capacity_, from_);
    if (n <= 0) throw std::runtime_error("no answer");
    // The view includes the newline and points into line_, which the next call reuses.
    return std::string_view(line_, static_cast<std::size_t>(n));
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  char* line_ = nullptr;
  std::size_t capacity_ = 0;
};

struct Run {
  double ms;
  double peak_mib;  // resident memory at its highest, above the start
};

Run measure(LineProcess& process, const std::string& base_url, std::size_t content_bytes) {
  (void)process.call(R"({"id":0,"cmd":"get_app_data_dir"})");  // started and idle
  const long before = status_kib(process.pid(), "VmRSS:");
  // Writing 5 to clear_refs resets the high-water mark, so VmHWM afterwards is the peak during the
  // chat alone: VmRSS 20480 kB before and VmHWM 307200 kB after give 280 MiB.
  std::ofstream("/proc/" + std::to_string(process.pid()) + "/clear_refs") << "5";
  const json chat = {{"id", 1},
                     {"cmd", "ollama_chat"},
                     {"args", {{"baseUrl", base_url}, {"model", "bench"}, {"prompt", "hello"}}}};
  const auto start = Clock::now();
  const std::string_view answer = process.call(chat.dump());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long peak = status_kib(process.pid(), "VmHWM:");
  const std::string_view head = R"({"id":1,"ok":{"content":")";
  // The answer must begin with the head the peer writes and be at least as long as the joined
  // text.
  if (!answer.starts_with(head) || answer.size() < head.size() + content_bytes)
    throw std::runtime_error("a wrong answer: " + std::string(answer.substr(0, 200)));
  return {ms, static_cast<double>(peak - before) / 1024.0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Takes a copy, so sorting leaves the caller's order; with an even count this is the upper of
  // the two middle values.
  return values[values.size() / 2];
}

// The peer is this same program started again with --peer.
std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

int run_bench() {
  char tmpl[] = "/tmp/arvelle-ollama-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  const std::filesystem::path home = tmpl;
  std::vector<double> time_ratios, memory_ratios;
  std::printf("%-30s %10s %10s %12s %12s %11s %11s\n", "reply", "stream MiB", "text MiB", "arvelle ms",
              "peer ms", "arvelle MiB", "peer MiB");
  for (const Shape& shape : kShapes) {
    const Answer answer = build_answer(shape);
    StandInOllama server(answer.http);
    std::vector<double> a_ms, p_ms, a_peak, p_peak;
    for (int round = 0; round < kRounds; ++round) {
      {
        LineProcess arvelle(ARVELLE_BIN, {"--headless"}, home);
        const Run r = measure(arvelle, server.base_url(), answer.content_bytes);
        a_ms.push_back(r.ms);
        a_peak.push_back(r.peak_mib);
      }
      {
        LineProcess peer(self_path(), {"--peer"}, home);
        const Run r = measure(peer, server.base_url(), answer.content_bytes);
        p_ms.push_back(r.ms);
        p_peak.push_back(r.peak_mib);
      }
      // The ratios are taken per round, and their medians are printed at the end.
      time_ratios.push_back(a_ms.back() / p_ms.back());
      memory_ratios.push_back(a_peak.back() / p_peak.back());
    }
    const double stream_mib = static_cast<double>(answer.ndjson_bytes) / kMiB;
    const double text_mib = static_cast<double>(answer.content_bytes) / kMiB;
    std::printf("%-30s %10.1f %10.1f %12.1f %12.1f %11.1f %11.1f\n", shape.name, stream_mib, text_mib,
                median(a_ms), median(p_ms), median(a_peak), median(p_peak));
    std::printf("%-30s arvelle's peak: %.2f x the stream, %.2f x the text; the peer's: %.2f x, %.2f x\n", "",
                median(a_peak) / stream_mib, median(a_peak) / text_mib, median(p_peak) / stream_mib,
                median(p_peak) / text_mib);
    // Bytes / 1e3 / ms is MB/s: 67108864 bytes read in 500 ms give 134 MB/s.
    std::printf("%-30s arvelle reads the stream at %.0f MB/s\n", "",
                static_cast<double>(answer.ndjson_bytes) / 1e3 / median(a_ms));
  }
  std::filesystem::remove_all(home);
  std::printf("median ratio arvelle / peer: time %.2f, peak memory %.2f\n", median(time_ratios),
              median(memory_ratios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string_view(argv[1]) == "--peer") return run_peer();
    return run_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ollama_chat_bench: %s\n", e.what());
    return 1;
  }
}
