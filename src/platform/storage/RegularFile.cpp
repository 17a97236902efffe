#include "platform/storage/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/CocoaError.h"
#include "platform/storage/plist/Errors.h"

namespace portico::platform {
namespace {

// The error of a failed open or look of `path`: nothing there, something that is no file (the
// kernel refuses a link at the end of an O_NOFOLLOW open with ELOOP), or another failure.
base::Error openError(std::string_view path, int error) {
  if (error == ENOENT || error == ENOTDIR) {
    return plist::fileError(kFileReadNoSuchFileError, path, error);
  }
  if (error == ELOOP) return plist::fileError(kFileReadCorruptFileError, path, error);
  return plist::fileError(kFileReadUnknownError, path, error);
}

// Looks at the open file `fd` (fstat into `info`): a regular file passes; a folder, a FIFO, a
// device or a socket fails as readRegularFile() says.
base::Status lookAtOpenFile(int fd, std::string_view path, struct stat& info) {
  if (::fstat(fd, &info) != 0) return plist::fileError(kFileReadUnknownError, path, errno);
  if (S_ISDIR(info.st_mode)) return plist::fileError(kFileReadUnknownError, path, EISDIR);
  if (!S_ISREG(info.st_mode)) return plist::fileError(kFileReadCorruptFileError, path, EINVAL);
  return {};
}

// Opens the regular file at `path` as openRegularFileForReading() says; `info` is what the
// descriptor holds.
base::Result<int> openChecked(const std::filesystem::path& path, struct stat& info) {
  struct stat looked {};
  if (::lstat(path.c_str(), &looked) != 0) return openError(path.native(), errno);
  if (S_ISDIR(looked.st_mode))
    return plist::fileError(kFileReadUnknownError, path.native(), EISDIR);
  if (!S_ISREG(looked.st_mode)) {
    return plist::fileError(kFileReadCorruptFileError, path.native(), EINVAL);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return openError(path.native(), errno);
  // What was opened decides, not what was looked at: a file another program renames a new
  // version over between the look and the open is that new version, a regular file, and is read;
  // anything else that took its place is refused on the descriptor.
  if (base::Status regular = lookAtOpenFile(fd, path.native(), info); !regular.ok()) {
    ::close(fd);
    return regular.error();
  }
  return fd;
}

// Reads the regular file `fd`, which `info` describes, as readOpenFile() says.
base::Result<base::Bytes> readChecked(int fd, const struct stat& info, uint64_t limit,
                                      std::string_view path) {
  if (static_cast<uint64_t>(info.st_size) > limit) {
    return plist::fileError(kFileReadTooLargeError, path, EFBIG);
  }
  base::Bytes bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t buffer[65536];
  uint64_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plist::fileError(kFileReadUnknownError, path, errno);
    if (n == 0) break;
    offset += static_cast<uint64_t>(n);
    // The file may have grown since fstat.
    if (offset > limit) return plist::fileError(kFileReadTooLargeError, path, EFBIG);
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

}  // namespace

base::Result<base::Bytes> readRegularFile(const std::filesystem::path& path, uint64_t limit) {
  struct stat info {};
  PORTICO_TRY_ASSIGN(int fd, openChecked(path, info));
  base::Result<base::Bytes> bytes = readChecked(fd, info, limit, path.native());
  ::close(fd);
  return bytes;
}

base::Result<int> openRegularFileForReading(const std::filesystem::path& path) {
  struct stat info {};
  return openChecked(path, info);
}

base::Result<base::Bytes> readOpenFile(int fd, uint64_t limit, std::string_view path) {
  struct stat info {};
  PORTICO_TRY(lookAtOpenFile(fd, path, info));
  return readChecked(fd, info, limit, path);
}

}  // namespace portico::platform
