// Opens URLs and files with the desktop's default application through
// xdg-open, started directly (never through a shell), the target as one
// argument. Reveals an item through the file manager's D-Bus interface
// (org.freedesktop.FileManager1) when one owns that name on the session
// bus, else by opening the item's folder.
#pragma once

#include <optional>
#include <string>

#include "core/platform.hpp"

namespace arvelle {

class XdgOpener : public Opener {
 public:
  XdgOpener() = default;
  // Reveals through the bus at this address in place of the session bus.
  explicit XdgOpener(std::string bus_address) : bus_address_(std::move(bus_address)) {}

  Status open(const std::string& target) override;
  Status reveal(const std::filesystem::path& item) override;

 private:
  std::optional<std::string> bus_address_;
};

}  // namespace arvelle
