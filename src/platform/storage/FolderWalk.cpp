#include "platform/storage/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace portico::platform {
namespace {

// Set by tests to read mount ids from /proc/self/fdinfo where statx would tell them.
std::atomic<bool> mountIdsFromFdinfo{false};

// The "mnt_id:" line of /proc/self/fdinfo/<fd>: the kernels before statx's STATX_MNT_ID tell the
// mount there.
std::optional<uint64_t> mountIdFromFdinfo(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  ScopedFd info(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!info) return std::nullopt;
  // A few short lines; the mount's comes before anything long (a descriptor's locks, an
  // inotify's watches).
  char text[4096];
  size_t length = 0;
  while (length < sizeof text) {
    const ssize_t got = ::read(info.get(), text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  const std::string_view lines(text, length);
  constexpr std::string_view kKey = "mnt_id:";
  for (size_t at = 0; at < lines.size();) {
    const size_t end = std::min(lines.find('\n', at), lines.size());
    std::string_view line = lines.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t id = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (error == std::errc() && next != line.data()) return id;
  }
  errno = ENOTSUP;
  return std::nullopt;
}

void fromStatx(const struct statx& x, struct stat& st) {
  st = {};
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_nlink = x.stx_nlink;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st.st_size = static_cast<off_t>(x.stx_size);
  st.st_blksize = static_cast<blksize_t>(x.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Looks at the entry `name` of `folder` without following a link: what it is and the mount it is
// on. False with errno set when it cannot be looked at or its mount cannot be told.
bool lookAt(int folder, const char* name, struct stat& info, uint64_t& mount) {
  struct statx x {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;
  if (::statx(folder, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &x) == 0) {
    fromStatx(x, info);
    if ((x.stx_mask & STATX_MNT_ID) != 0 && !mountIdsFromFdinfo.load()) {
      mount = x.stx_mnt_id;
      return true;
    }
  } else if (errno != ENOSYS) {
    return false;
  } else if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  // A kernel that does not tell the mount by statx: the entry itself (a link as a link, a FIFO
  // without opening it for reading) is opened as a path, and its mount read from fdinfo.
  ScopedFd path(
      retryOnInterrupt([&] { return ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat opened {};
  if (!path || ::fstat(path.get(), &opened) != 0) return false;
  if (!sameFile(opened, info)) {
    errno = EBUSY;  // replaced between the two looks
    return false;
  }
  std::optional<uint64_t> id = mountIdFromFdinfo(path.get());
  if (!id) return false;
  mount = *id;
  return true;
}

// Opens the folder `name` of `folder` without following a link, when it is the entry `expected`
// describes on the mount `mount`; `opened` then says what the descriptor does.
ScopedFd openChecked(int folder, const std::string& name, const struct stat& expected,
                     uint64_t mount, struct stat& opened) {
  ScopedFd fd(retryOnInterrupt([&] {
    return ::openat(folder, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }));
  if (!fd) return fd;
  if (::fstat(fd.get(), &opened) != 0) return ScopedFd();
  std::optional<uint64_t> on = mountIdOf(fd.get());
  if (!on) return ScopedFd();
  if (!sameFile(opened, expected) || *on != mount) {
    errno = EBUSY;
    return ScopedFd();
  }
  return fd;
}

}  // namespace

bool listNames(int folder, std::vector<std::string>& names, size_t most, bool* more) {
  const int listing = retryOnInterrupt(
      [&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK); });
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    const int error = errno;
    if (listing >= 0) ::close(listing);
    errno = error;
    return false;
  }
  if (more != nullptr) *more = false;
  size_t count = 0;
  errno = 0;
  while (const struct dirent* child = ::readdir(dir)) {
    const std::string_view name = child->d_name;
    if (name == "." || name == "..") continue;
    if (count == most) {
      if (more != nullptr) *more = true;
      break;
    }
    ++count;
    names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  errno = error;
  return error == 0;
}

std::optional<uint64_t> mountIdOf(int fd) {
  if (!mountIdsFromFdinfo.load()) {
    struct statx x {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &x) == 0 &&
        (x.stx_mask & STATX_MNT_ID) != 0) {
      return x.stx_mnt_id;
    }
  }
  return mountIdFromFdinfo(fd);
}

ScopedFd openFolderOnSameMount(int folder, const std::string& name, const struct stat& expected) {
  std::optional<uint64_t> mount = mountIdOf(folder);
  if (!mount) return ScopedFd();
  struct stat opened {};
  return openChecked(folder, name, expected, *mount, opened);
}

FolderWalk::FolderWalk(Visit visit, Failure failed, Limits limits)
    : visit_(std::move(visit)), failed_(std::move(failed)), limits_(limits) {}

bool FolderWalk::isEntry(int fd, const Entry& entry) const {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !sameFile(opened, entry.info)) return false;
  std::optional<uint64_t> on = mountIdOf(fd);
  return on && *on == mount_;
}

bool FolderWalk::walk(int root, uint64_t mount) {
  auto failed = [this](const std::string& path, int error) {
    if (failed_) failed_(path, error);
  };
  otherMount_ = false;
  std::optional<uint64_t> on = mountIdOf(root);
  struct stat rootInfo {};
  if (!on || ::fstat(root, &rootInfo) != 0) {
    failed(".", errno);
    return false;
  }
  if (*on != mount) {
    otherMount_ = true;
    failed(".", EXDEV);
    return false;
  }
  mount_ = mount;

  // The names still to visit in each folder on the way down from the root, and what each folder
  // is, to check the way back up.
  struct Level {
    struct stat info;
    std::string name;  // in the level above
    std::string path;
    std::vector<std::string> names;
    size_t next = 0;
  };
  // The names of the open folder `fd`, read first (the visits may remove its entries), within
  // the limit on the entries listed.
  auto list = [this](int fd, std::vector<std::string>& names) {
    bool more = false;
    const bool listed = listNames(fd, names, limits_.entries - listed_, &more);
    listed_ += names.size();
    if (more) cut_ = true;
    return listed;
  };

  std::vector<Level> levels;
  levels.push_back(Level{rootInfo, {}, {}, {}, 0});
  if (!list(root, levels.back().names)) {
    failed(".", errno);
    return false;
  }
  ScopedFd below;  // the open folder of the deepest level, when it is not the root
  auto current = [&] { return levels.size() == 1 ? root : below.get(); };
  while (true) {
    Level& level = levels.back();
    bool descended = false;
    while (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      const std::string path = level.path.empty() ? name : level.path + "/" + name;
      struct stat info {};
      uint64_t on = 0;
      if (!lookAt(current(), name.c_str(), info, on)) {
        if (errno != ENOENT) failed(path, errno);
        continue;
      }
      // Not the application's to change: another file system, or a folder or file bound here.
      if (on != mount_) {
        ++passedOver_;
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        visit_(Entry{current(), name, info, path, -1});
        continue;
      }
      struct stat opened {};
      ScopedFd inner = openChecked(current(), name, info, mount_, opened);
      if (!inner) {
        if (errno != ENOENT) failed(path, errno);
        continue;  // replaced while it was looked at: left as it is
      }
      if (levels.size() >= limits_.depth) {
        cut_ = true;
        visit_(Entry{current(), name, opened, path, inner.get()});
        continue;
      }
      Level deeper{opened, name, path, {}, 0};
      if (!list(inner.get(), deeper.names)) failed(path, errno);
      levels.push_back(std::move(deeper));  // `level` is gone with the move: on to the new one
      below = std::move(inner);
      descended = true;
      break;
    }
    if (descended) continue;
    if (levels.size() == 1) return true;
    // This folder is done: back to the folder above, checked to be the one the walk came from,
    // and the folder is visited from there.
    Level done = std::move(levels.back());
    levels.pop_back();
    ScopedFd above;
    if (levels.size() > 1) {
      above.reset(retryOnInterrupt([&] {
        return ::openat(below.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      }));
      struct stat aboveInfo {};
      if (!above || ::fstat(above.get(), &aboveInfo) != 0) {
        failed(done.path, errno);
        return false;
      }
      if (!sameFile(aboveInfo, levels.back().info)) {
        failed(done.path, EBUSY);
        return false;
      }
    }
    const int parent = above ? above.get() : root;
    visit_(Entry{parent, done.name, done.info, done.path, below.get()});
    below = std::move(above);
  }
}

Removal removeEverythingIn(int folder, const std::function<void(const std::string& path)>& removed,
                           const FolderWalk::Failure& failed, FolderWalk::Limits limits,
                           std::optional<uint64_t> mount) {
  Removal removal;
  auto failure = [&](const std::string& path, int error) {
    if (removal.failed++ == 0) removal.firstError = error;
    if (failed) failed(path, error);
  };
  FolderWalk walk(
      [&](const FolderWalk::Entry& entry) {
        const bool isFolder = S_ISDIR(entry.info.st_mode);
        if (::unlinkat(entry.parent, entry.name.c_str(), isFolder ? AT_REMOVEDIR : 0) != 0) {
          if (errno != ENOENT) failure(entry.path, errno);
          return;
        }
        ++removal.removed;
        if (removed) removed(entry.path);
      },
      failure, limits);
  if (!mount) mount = mountIdOf(folder);
  if (!mount) {
    failure(".", errno);
    return removal;
  }
  (void)walk.walk(folder, *mount);  // a lost way up, or another mount, was told to `failure`
  removal.kept = walk.passedOver();
  removal.cut = walk.cut();
  return removal;
}

void readMountIdsFromFdinfoForTesting(bool fromFdinfo) { mountIdsFromFdinfo.store(fromFdinfo); }

}  // namespace portico::platform
