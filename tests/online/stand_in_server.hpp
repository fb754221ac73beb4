// A small HTTP server on 127.0.0.1 that stands in for Google, Ollama or an
// AI provider. Each test says, in a handler, exactly which bytes go back,
// so it can split a chunked body anywhere, stall, or close at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace arvelle::test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// Percent-decoding of a query or form value ('+' is a space).
std::string form_decode(std::string_view text);
std::map<std::string, std::string> parse_form(std::string_view text);

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  bool write(std::string_view bytes);
  // A whole answer with Content-Length and "Connection: close".
  void respond(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {});
  void redirect(const std::string& location);
  // Head of a chunked answer, then chunks of any bytes.
  void start_chunked(int status = 200, std::string_view content_type = "application/x-ndjson");
  void chunk(std::string_view bytes);
  void end_chunked();
  // Blocks until the client closes its end (or the limit passes).
  void wait_for_client_close(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  int fd_;
};

class StandInServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;
  explicit StandInServer(Handler handler);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  std::vector<ReceivedRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace arvelle::test
