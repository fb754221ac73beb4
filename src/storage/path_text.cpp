/*
 * Splits path text into components and builds the storage commands' path tests on that split:
 * folder part, final name, component-wise equality and prefix, plus realpath canonicalising and
 * recursive folder creation. Each test splits its inputs afresh with path_components, so all of
 * them share its rules on separators and `.`. The helper assemble rebuilds text from the first
 * count components, and that is how folder_part and create_dir_all derive the paths they work on.
 */
#include "storage/path_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/text.hpp"

namespace arvelle {

// The names are views into `path`, so the caller's text must outlive the result; "//a/./b/" gives
// absolute with names a and b, and "./a" gives "." and "a".
PathComponents path_components(std::string_view path) {
  PathComponents out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    // Only separators were left, so trailing ones add nothing: "a/" ends here with the single name
    // a.
    if (i >= path.size()) break;
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(i, end - i);
    // "./a" keeps its leading "." (it says "here"); "a/./b" is "a/b".
    if (name != "." || (first && !out.absolute)) out.names.push_back(name);
    first = false;
    i = end;
  }
  return out;
}

namespace {

// The empty relative path or the root comes out for count 0; "/a/b" with count 1 gives "/a",
// always with single separators.
std::string assemble(const PathComponents& c, size_t count) {
  std::string out = c.absolute ? "/" : "";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out.append(c.names[i]);
  }
  return out;
}

// The caller ensures both sides hold at least `count` names.
bool equal_prefix(const PathComponents& a, const PathComponents& b, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (a.names[i] != b.names[i]) return false;
  return true;
}

}  // namespace

// Separators are normalised on the way: "a//b/" gives "a", "/a" gives "/", and "/" alone has no
// names and so gives nothing.
std::optional<std::string> folder_part(std::string_view path) {
  const auto c = path_components(path);
  if (c.names.empty()) return std::nullopt;
  return assemble(c, c.names.size() - 1);
}

std::optional<std::string> final_name(std::string_view path) {
  const auto c = path_components(path);
  if (c.names.empty()) return std::nullopt;
  const std::string_view last = c.names.back();
  // A `.` survives only as a leading relative component, so "." alone also lands here.
  if (last == ".." || last == ".") return std::nullopt;
  return std::string(last);
}

// An empty `dir` gives `name` alone; `name` is appended unchanged.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A pure text test with no links resolved: "/a/" and "/a//" are the same path.
bool same_path(std::string_view a, std::string_view b) {
  const auto ca = path_components(a), cb = path_components(b);
  return ca.absolute == cb.absolute && ca.names.size() == cb.names.size() &&
         equal_prefix(ca, cb, ca.names.size());
}

// Whole components are compared, so "/ab" does not start with "/a", while a path always starts
// with itself.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  const auto cp = path_components(path), cx = path_components(prefix);
  return cp.absolute == cx.absolute && cx.names.size() <= cp.names.size() &&
         equal_prefix(cp, cx, cx.names.size());
}

Result<std::string> canonicalize(const std::string& path) {
  // realpath with a null buffer allocates the result, which std::free releases here.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error_text(errno));
  return std::string(resolved.get());
}

Status create_dir_all(const std::string& spelled) {
  // `.` components say nothing about which folders must exist, yet the
  // system resolves "q/." only once q is there: make the folders of the
  // path without them.
  const auto components = path_components(spelled);
  const std::string path = assemble(components, components.names.size());
  if (path.empty()) return {};
  auto is_dir = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // The direct attempt comes first, so ancestors are walked only when the system reports one
  // missing.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // An ancestor is missing: make it first, then this folder.
    if (auto parent = folder_part(path); parent && !same_path(*parent, path)) {
      // A relative single name has the empty folder part, for which the recursive call succeeds at
      // once.
      if (auto ok = create_dir_all(*parent); !ok) return ok;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  // Covers EEXIST for a folder that was already there or was made by someone else between the
  // calls; an existing non-folder fails with the mkdir error.
  if (is_dir(path)) return {};
  return fail(os_error_text(err));
}

}  // namespace arvelle
