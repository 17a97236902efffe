/*
 * Flushes folders through their own descriptors, and builds missing folder chains from the top
 * down, so that each new folder is on disk before the next is made inside it.
 */
#include "platform/storage/DurableFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace portico::platform {

bool syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
  // close may change errno, so the one from fsync is kept for the caller.
  int error = errno;
  ::close(fd);
  errno = error;
  return flushed;
}

bool makeFoldersDurably(const std::filesystem::path& path, unsigned mode) {
  std::error_code ec;
  // The missing folders, deepest first, up to the nearest one that exists.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path folder = path;
  if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
  for (; !folder.empty() && !std::filesystem::is_directory(folder, ec);
       folder = folder.parent_path()) {
    missing.push_back(folder);
    // The root is its own parent, so the loop would never end there.
    if (folder == folder.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode & 07777)) == 0) {
      // Made here: into its parent before anything goes inside it.
      if (!syncFolder(it->parent_path())) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  // EEXIST above may have come from a plain file, so what stands at the path is checked.
  if (std::filesystem::is_directory(path, ec)) return true;
  errno = ENOTDIR;
  return false;
}

}  // namespace portico::platform
