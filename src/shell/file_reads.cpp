/*
 * Keeps opened files under random handles in a mutex-guarded list of at most kMostOpen entries.
 * find refreshes an entry's time and hands out a shared pointer, so a read in flight keeps its
 * file open after remove.
 */
#include "shell/file_reads.hpp"

#include <algorithm>

#include "core/random_text.hpp"

namespace arvelle {

std::optional<std::string> FileReads::add(Fd fd, uint64_t size) {
  auto read = std::make_shared<OpenedRead>();
  read->fd = std::move(fd);
  read->size = size;
  std::string handle = random_hex();
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Pruning happens only when full; if no entry is older than kForgottenAfter, add answers
  // nothing.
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
