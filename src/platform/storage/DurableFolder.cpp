#include "platform/storage/DurableFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace portico::platform {

bool syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
  int error = errno;
  ::close(fd);
  errno = error;
  return flushed;
}

bool makeFoldersDurably(const std::filesystem::path& path, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
  std::filesystem::path partial;
  for (const std::filesystem::path& part : path) {
    partial /= part;
    if (part.empty() || !partial.has_relative_path()) continue;  // the root, or a trailing "/"
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode & 07777)) == 0) {
      // Made here: into its parent before anything goes inside it.
      if (!syncFolder(partial.parent_path())) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (std::filesystem::is_directory(path, ec)) return true;
  errno = ENOTDIR;
  return false;
}

}  // namespace portico::platform
