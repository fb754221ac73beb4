/*
 * Creates a uniquely named test folder and removes it with its contents on destruction, and
 * provides an isolated environment map and whole-file write and read helpers.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace arvelle::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "arvelle-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, which is why path_ is set from tmpl
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner permissions are added to every real folder so remove_all can delete their entries;
    // links are skipped so folders they point to keep their modes. Every error goes to ec, so the
    // destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> isolated_env(const std::filesystem::path& root) {
  return {{"HOME", root.string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DOCUMENTS_DIR", (root / "Documents").string()}};
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // Missing parent folders are created first; a failure there throws from create_directories.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  // A missing or unreadable file gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace arvelle::test
