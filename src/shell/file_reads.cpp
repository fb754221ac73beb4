#include "shell/file_reads.hpp"

#include <algorithm>
#include <random>

namespace arvelle {
namespace {

// 128 bits from the system's random source, as hex.
std::string random_handle() {
  std::random_device device;
  static constexpr char digits[] = "0123456789abcdef";
  std::string handle;
  for (int word = 0; word < 4; ++word) {
    uint32_t bits = device();
    for (int i = 0; i < 8; ++i, bits >>= 4) handle.push_back(digits[bits & 0xf]);
  }
  return handle;
}

}  // namespace

std::optional<std::string> FileReads::add(Fd fd, uint64_t size) {
  auto read = std::make_shared<OpenedRead>();
  read->fd = std::move(fd);
  read->size = size;
  std::string handle = random_handle();
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  if (open_.size() >= kMostOpen)
    std::erase_if(open_, [&](const Entry& e) { return now - e.last_asked > kForgottenAfter; });
  if (open_.size() >= kMostOpen) return std::nullopt;
  open_.push_back({handle, std::move(read), now});
  return handle;
}

std::shared_ptr<const OpenedRead> FileReads::find(const std::string& handle) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(open_.begin(), open_.end(), [&](const Entry& e) { return e.handle == handle; });
  if (it == open_.end()) return nullptr;
  it->last_asked = Clock::now();
  return it->read;
}

void FileReads::remove(const std::string& handle) {
  std::lock_guard lock(mutex_);
  std::erase_if(open_, [&](const Entry& e) { return e.handle == handle; });
}

}  // namespace arvelle
