/*
 * Writes files through a descriptor that the stream owns, turning failed system calls into
 * posixError() results. The factories hand out a stream only once the descriptor is valid, and
 * close() reports a failure that the destructor would drop.
 */
#include "http/WireFileStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "http/WireErrors.h"

namespace portico::http {

base::Result<std::unique_ptr<WireFileStream>> WireFileStream::open(const std::string& path,
                                                                   bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return posixError(errno);
  return std::unique_ptr<WireFileStream>(new WireFileStream(fd));
}

base::Result<std::unique_ptr<WireFileStream>> WireFileStream::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return posixError(errno);
  return std::unique_ptr<WireFileStream>(new WireFileStream(fd));
}

WireFileStream::~WireFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status WireFileStream::write(const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd_, bytes, length);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return posixError(errno);
    }
    // A write may be partial: if 60 of 100 bytes are taken, the next pass sends the remaining 40.
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return base::Status::success();
}

base::Status WireFileStream::close() {
  if (fd_ < 0) return base::Status::success();
  int fd = fd_;
  // Cleared before closing, so neither the destructor nor a second close() touches a descriptor
  // number that may be reused.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return posixError(errno);
  return base::Status::success();
}

}  // namespace portico::http
