#pragma once

#include <filesystem>
#include <system_error>

namespace portico::testing {

// How many of this process's descriptors are open on the file at `path` (through
// /proc/self/fd), so that a test sees whether a connection on it is still open.
inline int descriptorsOn(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(path, error);
  if (error) return 0;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && target == file) ++count;
  }
  return count;
}

}  // namespace portico::testing
