#include "tests/support/FolderSwapper.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <system_error>

namespace portico::testing {
namespace {

// 1 for a link, 0 for anything else, -1 when nothing is there.
int isLink(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? S_ISLNK(info.st_mode) : -1;
}

}  // namespace

FolderSwapper::FolderSwapper(std::filesystem::path name, std::filesystem::path spare,
                             std::filesystem::path outside)
    : name_(std::move(name)),
      spare_(std::move(spare)),
      outside_(std::move(outside)),
      thread_([this] { run(); }) {}

FolderSwapper::~FolderSwapper() {
  stop_.store(true);
  thread_.join();
}

void FolderSwapper::run() {
  auto make = [this](const std::filesystem::path& path, bool link) {
    std::error_code ec;  // a name taken meanwhile is made again next round
    if (link) {
      std::filesystem::create_directory_symlink(outside_, path, ec);
    } else {
      std::filesystem::create_directories(path / "sub", ec);
      std::ofstream(path / "sub" / "x.txt") << "x";
    }
  };
  while (!stop_.load()) {
    // One of each kind: a missing one becomes the kind the other is not.
    if (isLink(name_) < 0) make(name_, isLink(spare_) == 0);
    if (isLink(spare_) < 0) make(spare_, isLink(name_) == 0);
    for (int swap = 0; swap < 100; ++swap) {
      (void)::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE);
    }
  }
}

}  // namespace portico::testing
