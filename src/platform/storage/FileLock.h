#pragma once

#include <filesystem>

namespace portico::platform {

// An exclusive advisory lock (flock) on a lock file, held for the object's life, so that the
// read-change-write of a store is not interleaved with another process doing the same. The lock
// file is created with mode 0600 when missing. When it cannot be opened the lock is not held and
// held() is false; callers go on unserialised. Blocks until the lock is free. Thread-safe.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lockFile);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace portico::platform
