/*
 * Holds an exclusive flock through an open descriptor, so the object's life is the lock's life.
 * Acquiring has three outcomes: an object when the lock is taken, a null pointer when another
 * holder has it, and an error for other failures.
 */
#include "platform/ipc/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "platform/CocoaError.h"

namespace portico::platform {

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(
    const std::filesystem::path& path) {
  // Close-on-exec matters here: a started program that inherited the descriptor would keep the
  // lock held after this process ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return base::Error::withDescription(
        kCocoaErrorDomain, kFileWriteUnknownError,
        "Cannot open the instance lock " + path.string() + ": " + std::strerror(e));
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first because close() may change errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return base::Error::withDescription(kCocoaErrorDomain, kFileWriteUnknownError,
                                        "Cannot lock " + path.string() + ": " + std::strerror(e));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::filesystem::path InstanceLock::pathForSocket(const std::filesystem::path& socketPath) {
  std::filesystem::path lock = socketPath;
  // Only the last extension changes: "apps/x.sock" gives "apps/x.lock".
  lock.replace_extension(".lock");
  return lock;
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace portico::platform
