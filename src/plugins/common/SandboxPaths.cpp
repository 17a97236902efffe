/*
 * Resolves paths against the file system and answers nothing for those that do not end up inside a
 * given root. resolveInsideRoots does the central work; writablePathInsideRoots and pathInsideRoot
 * first check the last component or the relative name, then build on its answer. Roots are
 * compared as given, so they have to come from normalisedRoot beforehand.
 */
#include "plugins/common/SandboxPaths.h"

#include <system_error>

#include "platform/storage/PathBeneath.h"

namespace portico::plugins {
namespace fs = std::filesystem;
namespace {

std::string withoutTrailingSlash(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string normalisedRoot(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  // weakly_canonical sets `ec` anew, so a failed creation does not show in the result; the path is
  // still resolved as far as it exists.
  fs::path canonical = fs::weakly_canonical(directory, ec);
  return withoutTrailingSlash(ec ? directory.lexically_normal() : canonical);
}

std::optional<std::string> resolveInsideRoots(std::string_view path,
                                              std::initializer_list<std::string_view> roots) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  // With a trailing "/" the check below would look through a link at the end instead of at the
  // link itself.
  resolved = fs::path(withoutTrailingSlash(resolved));
  // A dangling link at the end would be followed by a later create or write.
  if (fs::is_symlink(fs::symlink_status(resolved, ec))) return std::nullopt;
  for (std::string_view root : roots) {
    if (platform::pathLiesBeneath(resolved, fs::path(root), true)) return resolved.string();
  }
  return std::nullopt;
}

std::optional<std::string> writablePathInsideRoots(std::string_view path,
                                                   std::initializer_list<std::string_view> roots) {
  if (path.empty() || path.front() != '/' || path.back() == '/' ||
      path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path given(path);
  const fs::path name = given.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(given, ec))) return std::nullopt;
  // Only the folder is resolved; the name is put back unchanged. "/r/d/../e/b.txt" with no links
  // gives the folder "/r/e" and the answer "/r/e/b.txt".
  std::optional<std::string> folder = resolveInsideRoots(given.parent_path().string(), roots);
  if (!folder) return std::nullopt;
  return (fs::path(*folder) / name).string();
}

std::optional<std::string> pathInsideRoot(std::string_view root, std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  bool namesSomething = false;
  for (const fs::path& component : fs::path(name)) {
    // Refused before any resolving, so "a/../b" fails even though it would end inside the root.
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") namesSomething = true;
  }
  if (!namesSomething) return std::nullopt;
  std::optional<std::string> path =
      resolveInsideRoots(std::string(root) + "/" + std::string(name), {root});
  // A link that leads back to the root passes the component checks yet resolves to the root
  // itself.
  if (!path || *path == root) return std::nullopt;
  return path;
}

}  // namespace portico::plugins
