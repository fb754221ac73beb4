// A small web server on 127.0.0.1 standing in for the video site: it serves
// the files of one folder, with byte ranges (ffmpeg seeks in a stream).
// Paths under "/hold/" send the first bytes of the file and then wait until
// release() is called, so a download stays running as long as a test needs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace arvelle::test {

class LocalServer {
 public:
  explicit LocalServer(std::filesystem::path root);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  // Lets held responses go on.
  void release();

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_while_held();

  std::filesystem::path root_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace arvelle::test
