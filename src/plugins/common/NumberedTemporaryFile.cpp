/*
 * Claims numbered file names by exclusive creation and can fill the claimed file.
 * writeNumberedTemporaryFile() gets path and descriptor from createNumberedTemporaryFile(), then
 * writes, flushes and closes, and answers the path only when every step worked.
 */
#include "plugins/common/NumberedTemporaryFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace portico::plugins {

std::optional<std::pair<std::filesystem::path, FileDescriptor>> createNumberedTemporaryFile(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view extension) {
  // Counting restarts at 1 on each call, so gaps are filled first: with 001 and 003 taken, the
  // next file is 002.
  for (int counter = 1; counter <= 999; ++counter) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", counter);
    std::filesystem::path path =
        directory / (std::string(prefix) + number + std::string(extension));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    return std::make_pair(std::move(path), FileDescriptor(fd));
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> writeNumberedTemporaryFile(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view extension,
    std::span<const uint8_t> data) {
  auto file = createNumberedTemporaryFile(directory, prefix, extension);
  if (!file) return std::nullopt;
  int fd = file->second.get();
  bool ok = writeAllAt(fd, data, 0) && ::fsync(fd) == 0;
  // release() gives up ownership, so `file` does not close the descriptor again; close() itself
  // can still report a write error.
  if (ok) ok = ::close(file->second.release()) == 0;
  if (!ok) {
    // A partial file must not be taken for a photo.
    std::error_code ignored;
    std::filesystem::remove(file->first, ignored);
    return std::nullopt;
  }
  return std::move(file->first);
}

std::filesystem::path standardizedDirectory(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  std::filesystem::path standardized = std::filesystem::weakly_canonical(directory, ec);
  // `ec` now holds only the second call's result, so a failed creation alone does not bring back
  // the unresolved path.
  return ec ? directory : standardized;
}

}  // namespace portico::plugins
