// Opens URLs and files with the desktop's default application through
// xdg-open, started directly (never through a shell), the target as one
// argument. Reveals an item through the file manager's D-Bus interface
// (org.freedesktop.FileManager1) when one owns that name on the session
// bus, else by opening the item's folder.
#pragma once

#include "core/platform.hpp"

namespace arvelle {

class XdgOpener : public Opener {
 public:
  Status open(const std::string& target) override;
  Status reveal(const std::filesystem::path& item) override;
};

}  // namespace arvelle
