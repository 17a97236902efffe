/*
 * Takes the same listing of /proc/self/fd at both ends of the scope: the constructor keeps one in
 * before_, and the destructor marks the entries of a second one that before_ lacks. Entries
 * compare by number, device and inode. A number closed and reused for a different file during the
 * scope therefore still counts as new.
 */
#include "platform/CloseOnExecScope.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

namespace portico::platform {

std::vector<CloseOnExecScope::Open> CloseOnExecScope::withoutCloseOnExec() {
  std::vector<Open> found;
  // opendir() opens its own descriptor close-on-exec.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // Passes over "." and "..", which are not numbers, and the listing's own descriptor, which
    // closedir() is about to close.
    if (end == entry->d_name || *end != '\0' || number <= 2 || number == own) continue;
    const int fd = static_cast<int>(number);
    // A descriptor closed meanwhile answers -1 and is passed over.
    const int flags = ::fcntl(fd, F_GETFD);
    struct stat info {};
    if (flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &info) != 0) continue;
    found.push_back({fd, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)});
  }
  ::closedir(listing);
  return found;
}

CloseOnExecScope::CloseOnExecScope() : before_(withoutCloseOnExec()) {}

CloseOnExecScope::~CloseOnExecScope() {
  for (const Open& open : withoutCloseOnExec()) {
    if (std::find(before_.begin(), before_.end(), open) != before_.end()) continue;
    // FD_CLOEXEC is the only descriptor flag.
    ::fcntl(open.fd, F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace portico::platform
