// Folders after the XDG base directory rules.
#pragma once

#include "core/platform.hpp"

namespace arvelle {

inline constexpr const char* kAppIdentifier = "com.tandrel.arvelle";

class XdgPaths : public PathResolver {
 public:
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;
  Result<std::filesystem::path> home_dir() const override;
  std::optional<std::filesystem::path> documents_dir() const override;
};

}  // namespace arvelle
