// The listener of the sign-in's redirect: 127.0.0.1 only, a port the system
// chooses. Sockets are owned (as an Fd) and closed on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace arvelle {

class CallbackConnection {
 public:
  explicit CallbackConnection(Fd socket) : socket_(std::move(socket)) {}
  // One read of at most `limit` bytes; fails when nothing arrives in `wait`.
  Result<std::string> read_once(size_t limit, std::chrono::milliseconds wait);
  // One write of the whole answer; a failure is ignored by the sign-in.
  void write_all(std::string_view bytes);
  void close() { (void)socket_.close(); }

 private:
  Fd socket_;
};

class LoopbackListener {
 public:
  // Bound and listening on 127.0.0.1 at a port of the system's choosing.
  static Result<LoopbackListener> bind();

  Result<std::uint16_t> port() const;
  Status set_nonblocking();
  // A waiting connection, nothing when none is waiting yet, or the failure.
  Result<std::optional<CallbackConnection>> try_accept();

 private:
  explicit LoopbackListener(Fd socket) : socket_(std::move(socket)) {}
  Fd socket_;
};

}  // namespace arvelle
