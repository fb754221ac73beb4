// Opens URLs and files with the desktop's default application through
// xdg-open, started directly (never through a shell), the target as one
// argument.
#pragma once

#include "core/platform.hpp"

namespace arvelle {

class XdgOpener : public Opener {
 public:
  Status open(const std::string& target) override;
};

}  // namespace arvelle
