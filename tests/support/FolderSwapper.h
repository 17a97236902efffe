#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace portico::testing {

// Another program racing the one under test: from a thread of its own, it keeps trading the names
// `name` and `spare` (two entries of one folder) between a real folder (holding "sub/x.txt") and
// a symbolic link to `outside`, as fast as it can, and makes again whichever of them a removal
// took. Runs from construction until destruction.
class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path name, std::filesystem::path spare,
                std::filesystem::path outside);
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

 private:
  void run();

  const std::filesystem::path name_;
  const std::filesystem::path spare_;
  const std::filesystem::path outside_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace portico::testing
