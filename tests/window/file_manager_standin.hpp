// A D-Bus message bus of one test's own, so that what one test puts on it
// (or leaves off it) is not seen by another running beside it on the test
// session's bus; and a file manager's D-Bus face on it, which owns
// org.freedesktop.FileManager1, records every ShowItems call and answers
// it (at once, or held until the test lets it answer, as a file manager
// that hangs or is slow to start would). The stand-in runs its own main loop on a thread of its own, so it
// answers whoever calls, in this process or another, while the test waits.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace arvelle::test {

class PrivateBus {
 public:
  PrivateBus();  // empty address when dbus-daemon cannot be started
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;  // holds the bus socket, which a killed daemon leaves behind
  std::string address_;
};

class FileManagerStandIn {
 public:
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  enum class Answers { AtOnce, WhenReleased };

  explicit FileManagerStandIn(std::string bus_address, Answers answers = Answers::AtOnce);
  ~FileManagerStandIn();
  FileManagerStandIn(const FileManagerStandIn&) = delete;
  FileManagerStandIn& operator=(const FileManagerStandIn&) = delete;

  // False when the bus cannot be reached or the name was taken by another.
  bool owns_name() const { return owns_name_; }
  std::vector<Call> calls();
  // Answers the calls held so far (WhenReleased); how many there were.
  size_t release_answers();

 private:
  void run();
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  std::string address_;
  Answers answers_;
  std::vector<GDBusMethodInvocation*> held_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<Call> calls_;
  std::thread thread_;
};

}  // namespace arvelle::test
