#pragma once

#include <filesystem>
#include <memory>

#include "base/Result.h"

namespace portico::platform {

// One running application per address: an advisory lock on a file next to the application's
// incoming-URL socket, held for as long as the object lives. The kernel drops the lock when the
// process ends however it ends, so a socket file left without its lock belongs to nobody and may
// be replaced, while a socket whose lock is held is never touched. The lock file itself stays
// (removing it would let two processes hold "the" lock on different files).
//
// Thread-safe; meant to live for the whole run.
class InstanceLock {
 public:
  // Takes the lock at `path`, making the file (mode 0600, links not followed) when missing.
  // Gives null when another process holds it; fails when the file cannot be opened.
  static base::Result<std::unique_ptr<InstanceLock>> acquire(const std::filesystem::path& path);

  // The lock file that guards the socket at `socketPath`.
  static std::filesystem::path pathForSocket(const std::filesystem::path& socketPath);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace portico::platform
