// Folders after the XDG base directory rules.
#pragma once

#include "core/platform.hpp"

namespace arvelle {

// The folder name that app_data_dir appends to XDG_DATA_HOME, or to ~/.local/share when that
// variable is unset or not absolute.
inline constexpr const char* kAppIdentifier = "com.tandrel.arvelle";

class XdgPaths : public PathResolver {
 public:
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;
  Result<std::filesystem::path> home_dir() const override;
  std::optional<std::filesystem::path> documents_dir() const override;
  std::optional<std::filesystem::path> downloads_dir() const override;
  std::optional<std::filesystem::path> desktop_dir() const override;

 private:
  // Shared by the three user-folder getters; it gives nothing, rather than failing, when no home
  // folder can be found.
  std::optional<std::filesystem::path> user_dir(const char* variable, const char* usual) const;
};

}  // namespace arvelle
