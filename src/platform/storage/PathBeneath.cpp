/*
 * Decides containment by walking both paths' components in step until the folder's run out or a
 * pair differs.
 */
#include "platform/storage/PathBeneath.h"

namespace portico::platform {

bool pathLiesBeneath(const std::filesystem::path& path, const std::filesystem::path& folder,
                     bool orSame) {
  if (!path.is_absolute() || !folder.is_absolute()) return false;
  // A trailing separator shows as one empty component at the end.
  auto next = [](std::filesystem::path::const_iterator at,
                 const std::filesystem::path& whole) {
    while (at != whole.end() && at->empty()) ++at;
    return at;
  };
  auto inner = next(path.begin(), path);
  for (auto outer = next(folder.begin(), folder); outer != folder.end();
       outer = next(++outer, folder), inner = next(++inner, path)) {
    // A path of /a under folder /a/b runs out first and fails here.
    if (inner == path.end() || *inner != *outer) return false;
  }
  // /a/b/ against /a/b ends both walks together, leaving orSame to decide.
  return orSame || inner != path.end();
}

}  // namespace portico::platform
