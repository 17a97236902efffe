#include "plugins/common/NumberedTemporaryFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace portico::plugins {

std::optional<std::filesystem::path> writeNumberedTemporaryFile(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view extension,
    std::span<const uint8_t> data) {
  for (int counter = 1; counter <= 999; ++counter) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", counter);
    std::filesystem::path path =
        directory / (std::string(prefix) + number + std::string(extension));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    size_t written = 0;
    bool ok = true;
    while (written < data.size()) {
      ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      // A partial file must not be taken for a photo.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
}

std::filesystem::path standardizedDirectory(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  std::filesystem::path standardized = std::filesystem::weakly_canonical(directory, ec);
  return ec ? directory : standardized;
}

}  // namespace portico::plugins
