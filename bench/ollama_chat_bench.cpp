// ollama_chat relaying a 10 MB streamed reply from a local stand-in Ollama.
// Goal: at least 200 MB/s of NDJSON, and memory at most 3 x the reply size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include <string>

#include "online/ollama.hpp"

namespace {

constexpr size_t kReplySize = 10 * 1024 * 1024;

// The whole answer, built once: chunked NDJSON lines as Ollama streams them,
// each carrying one piece of the reply.
std::string build_answer(size_t& ndjson_bytes) {
  const std::string piece(48, 'x');
  std::string body;
  size_t content = 0;
  while (content < kReplySize) {
    body += R"({"model":"bench","created_at":"2025-01-01T00:00:00.000000Z","message":{"role":"assistant","content":")";
    body += piece;
    body += "\"},\"done\":false}\n";
    content += piece.size();
  }
  body += R"({"model":"bench","message":{"role":"assistant","content":""},"done":true,"eval_count":1})" "\n";
  ndjson_bytes = body.size();
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 16384) {
    const size_t n = std::min<size_t>(16384, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    answer += size;
    answer.append(body, at, n);
    answer += "\r\n";
  }
  answer += "0\r\n\r\n";
  return answer;
}

// The stand-in runs in a child process of its own, so the memory measured
// here is the relay's alone.
class StandInOllama {
 public:
  StandInOllama() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 8);
    static size_t bytes = 0;
    static const std::string answer = build_answer(bytes);
    ndjson_bytes = bytes;
    child_ = ::fork();
    if (child_ == 0) {
      serve(fd, answer);
      ::_exit(0);
    }
    ::close(fd);
  }
  ~StandInOllama() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  size_t ndjson_bytes = 0;
  int port = 0;

 private:
  static void serve(int fd, const std::string& answer) {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(c);
    }
  }
  pid_t child_ = -1;
};

}  // namespace

// Live and peak bytes of the program's own allocations: what the relay
// holds at its worst, whether the pages were fresh or reused.
namespace {
std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};
}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const long live = g_live.fetch_add(static_cast<long>(malloc_usable_size(p))) + static_cast<long>(malloc_usable_size(p));
  long peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
// GCC pairs the replaced operators with malloc and free only after inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

void BM_OllamaChatStream(benchmark::State& state) {
  StandInOllama server;
  arvelle::OllamaChatRequest request;
  request.base_url = "http://127.0.0.1:" + std::to_string(server.port);
  request.model = "bench";
  request.prompt = "hello";
  size_t content = 0;
  long peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long before = g_live.load();
    g_peak.store(before);
    state.ResumeTiming();
    {
      auto reply = arvelle::ollama_chat(request);
      if (!reply) {
        state.SkipWithError(reply.error().c_str());
        return;
      }
      content = reply->content.size();
      benchmark::DoNotOptimize(reply->content.data());
    }
    state.PauseTiming();
    peak_growth = std::max(peak_growth, g_peak.load() - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * server.ndjson_bytes));
  state.counters["reply_MB"] = static_cast<double>(content) / 1e6;
  // The most memory one relay held at once, against the reply size.
  state.counters["peak_memory_x_reply"] = static_cast<double>(peak_growth) / static_cast<double>(content);
}
BENCHMARK(BM_OllamaChatStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
