#include "plugins/common/ConfinedFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Log.h"
#include "platform/CocoaError.h"
#include "platform/storage/FolderWalk.h"
#include "platform/storage/RegularFile.h"

namespace portico::plugins {
namespace fs = std::filesystem;
using platform::retryOnInterrupt;
namespace {

// Set by tests to take the openat() walk where openat2() works; process-wide, like the kernel's
// answer below, since every plug-in opens its paths through the same helper.
std::atomic<bool> forceWalk{false};
// Set once the kernel (or a seccomp filter) has refused openat2(): the walk is used from then on.
std::atomic<bool> openat2Missing{false};

ConfinedFailure failureFor(int error) {
  switch (error) {
    case ELOOP:
    case EXDEV:
      return ConfinedFailure::kOutside;
    case ENOENT:
    case ENOTDIR:
      return ConfinedFailure::kNotFound;
    default:
      return ConfinedFailure::kOther;
  }
}

bool isName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Opens the folder `relative` (components without "." or "..") beneath the open folder `root`,
// following no link. Answers the descriptor or -1 with errno set.
int openFolderBeneath(int root, const std::string& relative) {
  if (!forceWalk.load() && !openat2Missing.load()) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = retryOnInterrupt([&] {
      return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
    });
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) return fd;
    openat2Missing.store(true);
  }
  int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  for (const fs::path& component : fs::path(relative)) {
    const std::string name = component.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(current);
      errno = EXDEV;
      return -1;
    }
    int next = retryOnInterrupt([&] {
      return ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    int error = errno;
    if (next < 0 && error == ENOTDIR) {
      // O_DIRECTORY may win over O_NOFOLLOW: a link is still a way out, not a missing folder.
      struct stat info {};
      if (::fstatat(current, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        error = ELOOP;
      }
    }
    ::close(current);
    if (next < 0) {
      errno = error;
      return -1;
    }
    current = next;
  }
  return current;
}

// The part of `path` below the first root holding it (empty for a root itself), lexically
// normalised; nothing when no root holds it.
std::optional<std::pair<std::string, std::string>> splitAtRoot(
    std::string_view path, std::initializer_list<std::string_view> roots) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path normal = fs::path(path).lexically_normal();
  for (std::string_view root : roots) {
    if (root.empty()) continue;
    const fs::path rootPath = fs::path(root).lexically_normal();
    auto from = normal.begin();
    bool inside = true;
    for (const fs::path& component : rootPath) {
      if (component.empty()) continue;  // a trailing "/"
      if (from == normal.end() || *from != component) {
        inside = false;
        break;
      }
      ++from;
    }
    if (!inside) continue;
    fs::path relative;
    for (; from != normal.end(); ++from) {
      if (from->empty()) continue;
      if (*from == "..") return std::nullopt;
      relative /= *from;
    }
    return std::make_pair(std::string(root), relative.string());
  }
  return std::nullopt;
}

bool wantsFile(ConfinedAccess access) { return access != ConfinedAccess::kReadDirectory; }
bool wantsWrite(ConfinedAccess access) {
  return access == ConfinedAccess::kWriteFile || access == ConfinedAccess::kCreateFile ||
         access == ConfinedAccess::kCreateNewFile;
}

// The failure of an entry of `info`'s kind and link count for `access`; kNone when it fits.
ConfinedFailure check(const struct stat& info, ConfinedAccess access) {
  if (S_ISLNK(info.st_mode)) return ConfinedFailure::kOutside;
  if (wantsFile(access) ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
    return ConfinedFailure::kWrongKind;
  }
  if (wantsWrite(access) && info.st_nlink != 1) return ConfinedFailure::kLinked;
  return ConfinedFailure::kNone;
}

ConfinedFile failed(ConfinedFailure failure, int error = 0) {
  ConfinedFile file;
  file.failure = failure;
  file.errorNumber = error;
  return file;
}

// Fills in what fstat says of the open `fd` and checks it against `access` (and, for an entry
// looked at before, that it is the same one).
ConfinedFile finishOpen(int fd, ConfinedAccess access, const struct stat* before) {
  ConfinedFile file;
  file.fd = FileDescriptor(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(ConfinedFailure::kOther, errno);
  if (before && (before->st_dev != info.st_dev || before->st_ino != info.st_ino)) {
    // Swapped between the look and the open.
    return failed(ConfinedFailure::kOutside);
  }
  if (ConfinedFailure failure = check(info, access); failure != ConfinedFailure::kNone) {
    return failed(failure);
  }
  file.size = static_cast<uint64_t>(info.st_size);
  file.isDirectory = S_ISDIR(info.st_mode);
  return file;
}

// The temporary files of writes under way are named this prefix followed by 16 hex digits.
constexpr const char* kTemporaryPrefix = ".portico-write-";

std::string temporaryName() {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Names must differ across the process's writers, which share the folders they write in.
    static std::atomic<uint64_t> counter{0};
    random = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&random));
  }
  char name[40];
  std::snprintf(name, sizeof name, "%s%016llx", kTemporaryPrefix,
                static_cast<unsigned long long>(random));
  return name;
}

// Copies the `length` bytes at `offset` of `from` to the same place in `to`, in the kernel where it
// can (copy_file_range), else through a buffer. Stops early at the end of `from`.
bool copyExtent(int from, int to, uint64_t offset, uint64_t length) {
  bool inKernel = true;
  std::vector<uint8_t> buffer;
  uint64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, 1 << 24));
    off_t in = static_cast<off_t>(offset + done);
    off_t out = in;
    ssize_t n;
    if (inKernel) {
      n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        // Across file systems, or where the kernel cannot: the same bytes through a buffer.
        inKernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 16);
      n = ::pread(from, buffer.data(), std::min(want, buffer.size()), in);
      if (n > 0 && !writeAllAt(to, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)),
                               offset + done)) {
        return false;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Copies the first `length` bytes of `from` to `to` (a new, empty file) at its start, leaving the
// holes of a sparse `from` as holes: only the extents that hold data are copied, and `to` is
// then given its length.
bool copyBytes(int from, int to, uint64_t length) {
  uint64_t offset = 0;
  while (offset < length) {
    off_t data = ::lseek(from, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole up to the end
    off_t hole = static_cast<off_t>(length);
    if (data < 0) {
      // A file system that cannot tell holes: everything counts as data.
      data = static_cast<off_t>(offset);
    } else {
      hole = ::lseek(from, data, SEEK_HOLE);
      if (hole < 0) hole = static_cast<off_t>(length);
    }
    const uint64_t start = static_cast<uint64_t>(data);
    if (start >= length) break;
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), length);
    if (end <= start) break;
    if (!copyExtent(from, to, start, end - start)) return false;
    offset = end;
  }
  return ::ftruncate(to, static_cast<off_t>(length)) == 0;
}

// Flushes the entries of the open folder `folder` to disk. File systems that cannot flush a
// folder (EINVAL) keep their entries by other means.
bool syncFolder(int folder) { return ::fsync(folder) == 0 || errno == EINVAL; }

// Removes the entry `name` (a name) of `folder` as removeEntryAt() does, without flushing
// `folder`, so that a caller removing many entries flushes it once.
bool removeEntryUnsynced(int folder, const std::string& entry, bool recursive) {
  struct stat info {};
  if (::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool isFolder = S_ISDIR(info.st_mode);
  if (::unlinkat(folder, entry.c_str(), isFolder ? AT_REMOVEDIR : 0) == 0) return true;
  if (!isFolder || !recursive || (errno != ENOTEMPTY && errno != EEXIST)) return false;
  // Emptied first, by the walk that keeps inside the folder (no link followed, no other mount
  // entered, a folder moved meanwhile never left for another).
  FileDescriptor inner = platform::openFolderOnSameMount(folder, entry, info);
  if (!inner) return false;
  const platform::Removal removal = platform::removeEverythingIn(inner.get());
  if (removal.failed > 0) {
    errno = removal.firstError;
    return false;
  }
  return ::unlinkat(folder, entry.c_str(), AT_REMOVEDIR) == 0;
}

// The depth below a swept root at which removeInterruptedWrites() stops: a stale temporary
// file deeper than this stays, still hidden from pages.
constexpr size_t kSweepDepth = 64;

}  // namespace

ConfinedEntry openConfinedParent(std::string_view path,
                                 std::initializer_list<std::string_view> roots) {
  ConfinedEntry entry;
  auto split = splitAtRoot(path, roots);
  if (!split || split->second.empty()) {
    entry.failure = ConfinedFailure::kOutside;
    return entry;
  }
  const fs::path relative(split->second);
  entry.name = relative.filename().string();
  if (!isName(entry.name)) {
    entry.failure = ConfinedFailure::kOutside;
    return entry;
  }
  FileDescriptor root(::open(split->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    entry.failure = failureFor(errno);
    entry.errorNumber = errno;
    return entry;
  }
  const std::string parent = relative.parent_path().string();
  if (parent.empty()) {
    entry.folder = std::move(root);
    return entry;
  }
  entry.folder = FileDescriptor(openFolderBeneath(root.get(), parent));
  if (!entry.folder) {
    entry.failure = failureFor(errno);
    entry.errorNumber = errno;
  }
  return entry;
}

ConfinedFile openConfinedAt(int folder, std::string_view name, ConfinedAccess access) {
  if (!isName(name)) return failed(ConfinedFailure::kOutside);
  const std::string entry(name);
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  flags |= wantsWrite(access) ? O_RDWR : O_RDONLY;
  if (access == ConfinedAccess::kReadDirectory) flags |= O_DIRECTORY;
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat before {};
    if (::fstatat(folder, entry.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      if (error != ENOENT) return failed(failureFor(error), error);
      if (access != ConfinedAccess::kCreateFile && access != ConfinedAccess::kCreateNewFile) {
        return failed(ConfinedFailure::kNotFound, error);
      }
      // Made exclusively: a name taken meanwhile (perhaps by a link) is looked at again.
      int fd = retryOnInterrupt(
          [&] { return ::openat(folder, entry.c_str(), flags | O_CREAT | O_EXCL, 0600); });
      if (fd >= 0) return finishOpen(fd, access, nullptr);
      if (errno != EEXIST) return failed(failureFor(errno), errno);
      continue;
    }
    if (access == ConfinedAccess::kCreateNewFile) return failed(ConfinedFailure::kOther, EEXIST);
    if (ConfinedFailure failure = check(before, access); failure != ConfinedFailure::kNone) {
      return failed(failure);
    }
    int fd = retryOnInterrupt([&] { return ::openat(folder, entry.c_str(), flags); });
    if (fd < 0) return failed(failureFor(errno), errno);
    return finishOpen(fd, access, &before);
  }
  return failed(ConfinedFailure::kOther, EEXIST);
}

ConfinedFile openConfined(std::string_view path, std::initializer_list<std::string_view> roots,
                          ConfinedAccess access) {
  auto split = splitAtRoot(path, roots);
  if (!split) return failed(ConfinedFailure::kOutside);
  if (split->second.empty()) {
    // The root itself: only ever a folder.
    if (access != ConfinedAccess::kReadDirectory) return failed(ConfinedFailure::kWrongKind);
    int fd = ::open(split->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(failureFor(errno), errno);
    return finishOpen(fd, access, nullptr);
  }
  ConfinedEntry parent = openConfinedParent(path, roots);
  if (!parent.ok()) return failed(parent.failure, parent.errorNumber);
  return openConfinedAt(parent.folder.get(), parent.name, access);
}

ConfinedFile openRegularFile(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return failed(failureFor(errno), errno);
  if (ConfinedFailure failure = check(before, ConfinedAccess::kReadFile);
      failure != ConfinedFailure::kNone) {
    return failed(failure);
  }
  int fd = retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return failed(failureFor(errno), errno);
  return finishOpen(fd, ConfinedAccess::kReadFile, &before);
}

std::optional<base::Bytes> readAllBounded(int fd, uint64_t limit, ConfinedFailure* failure) {
  base::Result<base::Bytes> bytes = platform::readOpenFile(fd, limit, descriptorPath(fd));
  if (failure) {
    *failure = bytes.ok() ? ConfinedFailure::kNone
               : bytes.error().code() == platform::kFileReadTooLargeError
                   ? ConfinedFailure::kTooLarge
                   : ConfinedFailure::kOther;
  }
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool writeAllAt(int fd, std::span<const uint8_t> data, uint64_t offset) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + written, data.size() - written,
                         static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

FileDescriptor createTemporaryFileAt(int folder, std::string* name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = temporaryName();
    int fd = retryOnInterrupt([&] {
      return ::openat(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    });
    if (fd >= 0) {
      *name = std::move(candidate);
      return FileDescriptor(fd);
    }
    if (errno != EEXIST) break;
  }
  return FileDescriptor();
}

bool publishFileAt(int folder, const std::string& temporary, std::string_view name,
                   bool keepExisting) {
  const std::string target(name);
  bool ok;
  bool linked = false;
  if (keepExisting) {
    ok = ::renameat2(folder, temporary.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link is just as exclusive.
      ok = linked = ::linkat(folder, temporary.c_str(), folder, target.c_str(), 0) == 0;
    }
  } else {
    ok = ::renameat(folder, temporary.c_str(), folder, target.c_str()) == 0;
  }
  if (!ok || linked) {
    int error = errno;
    (void)::unlinkat(folder, temporary.c_str(), 0);  // the outcome is decided already
    errno = error;
  }
  if (!ok) return false;
  return syncFolder(folder);
}

bool replaceFileAt(int folder, std::string_view name, int source, uint64_t prefix,
                   std::span<const uint8_t> data, unsigned mode, bool keepExisting) {
  if (!isName(name)) {
    errno = EINVAL;
    return false;
  }
  std::string temporary;
  FileDescriptor file = createTemporaryFileAt(folder, &temporary);
  if (!file) return false;
  int fd = file.get();
  // The home's files are its user's alone: of `mode`, only the owner's rights are kept.
  bool ok = ::fchmod(fd, mode & 0700) == 0;
  if (ok && source >= 0 && prefix > 0) ok = copyBytes(source, fd, prefix);
  if (ok) ok = writeAllAt(fd, data, source >= 0 ? prefix : 0);
  if (ok) ok = ::fsync(fd) == 0;
  if (ok) ok = ::close(file.release()) == 0;
  if (ok) return publishFileAt(folder, temporary, name, keepExisting);
  int error = errno;
  (void)::unlinkat(folder, temporary.c_str(), 0);  // best effort: the failure is what counts
  errno = error;
  return false;
}

bool appendDurably(int fd, std::span<const uint8_t> data, uint64_t offset, uint64_t oldLength) {
  bool ok = offset <= oldLength || ::ftruncate(fd, static_cast<off_t>(offset)) == 0;
  if (ok) ok = writeAllAt(fd, data, offset);
  if (ok) ok = ::fsync(fd) == 0;
  if (ok) return true;
  int error = errno;
  // Cutting back frees what the failed write took; its own failure cannot be answered better.
  (void)::ftruncate(fd, static_cast<off_t>(oldLength));
  (void)::fsync(fd);
  errno = error;
  return false;
}

bool copyTreeAt(int fromFolder, std::string_view name, int toFolder, std::string_view newName) {
  if (!isName(name) || !isName(newName)) {
    errno = EINVAL;
    return false;
  }
  const std::string from(name);
  const std::string to(newName);
  struct stat info {};
  if (::fstatat(fromFolder, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    errno = ELOOP;
    return false;
  }
  if (S_ISREG(info.st_mode)) {
    ConfinedFile source = openConfinedAt(fromFolder, from, ConfinedAccess::kReadFile);
    if (!source.ok()) {
      errno = source.errorNumber ? source.errorNumber : ELOOP;
      return false;
    }
    return replaceFileAt(toFolder, to, source.fd.get(), source.size, {}, info.st_mode & 0777, true);
  }
  if (!S_ISDIR(info.st_mode)) {
    errno = EINVAL;
    return false;
  }
  ConfinedFile source = openConfinedAt(fromFolder, from, ConfinedAccess::kReadDirectory);
  if (!source.ok()) {
    errno = source.errorNumber ? source.errorNumber : ELOOP;
    return false;
  }
  if (::mkdirat(toFolder, to.c_str(), info.st_mode & 0777) != 0) return false;
  ConfinedFile target = openConfinedAt(toFolder, to, ConfinedAccess::kReadDirectory);
  if (!target.ok()) {
    errno = target.errorNumber ? target.errorNumber : ELOOP;
    return false;
  }
  std::vector<std::string> names;
  if (!platform::listNames(source.fd.get(), names)) return false;
  for (const std::string& child : names) {
    struct stat childInfo {};
    if (::fstatat(source.fd.get(), child.c_str(), &childInfo, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return false;
    }
    // Links could point anywhere and special files could block or never end: left out. So are
    // the temporary files of writes, which only their writer puts in place.
    if (!S_ISREG(childInfo.st_mode) && !S_ISDIR(childInfo.st_mode)) continue;
    if (S_ISREG(childInfo.st_mode) && isTemporaryFileName(child)) continue;
    if (!copyTreeAt(source.fd.get(), child, target.fd.get(), child)) return false;
  }
  // Each entry made in the copy flushed it already; the copy itself goes into the folder holding
  // it.
  return syncFolder(toFolder);
}

bool removeEntryAt(int folder, std::string_view name, bool recursive) {
  if (!isName(name)) {
    errno = EINVAL;
    return false;
  }
  return removeEntryUnsynced(folder, std::string(name), recursive) && syncFolder(folder);
}

int removeConfined(std::string_view path, std::initializer_list<std::string_view> roots,
                   bool recursive) {
  ConfinedEntry entry = openConfinedParent(path, roots);
  if (!entry.ok()) return entry.errorNumber ? entry.errorNumber : ELOOP;
  return removeEntryAt(entry.folder.get(), entry.name, recursive) ? 0 : errno;
}

bool makeFolderAt(int folder, std::string_view name, unsigned mode) {
  if (!isName(name)) {
    errno = EINVAL;
    return false;
  }
  const std::string entry(name);
  return ::mkdirat(folder, entry.c_str(), static_cast<mode_t>(mode & 07777)) == 0 &&
         syncFolder(folder);
}

ConfinedFile makeFoldersConfined(std::string_view path,
                                 std::initializer_list<std::string_view> roots, unsigned mode) {
  auto split = splitAtRoot(path, roots);
  if (!split) return failed(ConfinedFailure::kOutside);
  FileDescriptor current(::open(split->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return failed(failureFor(errno), errno);
  for (const fs::path& component : fs::path(split->second)) {
    const std::string name = component.string();
    if (name.empty() || name == ".") continue;
    if (!isName(name)) return failed(ConfinedFailure::kOutside);
    // Made when missing; a name taken meanwhile is opened as whatever took it, with the checks.
    if (!makeFolderAt(current.get(), name, mode) && errno != EEXIST) {
      return failed(failureFor(errno), errno);
    }
    ConfinedFile next = openConfinedAt(current.get(), name, ConfinedAccess::kReadDirectory);
    if (!next.ok()) return next;
    current = std::move(next.fd);
  }
  return finishOpen(current.release(), ConfinedAccess::kReadDirectory, nullptr);
}

bool isTemporaryFileName(std::string_view name) {
  const std::string_view prefix(kTemporaryPrefix);
  if (name.size() != prefix.size() + 16 || name.substr(0, prefix.size()) != prefix) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

size_t removeInterruptedWrites(const std::string& root,
                               std::chrono::system_clock::time_point before) {
  FileDescriptor folder(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!folder) return 0;
  // The root is swept on the mount of the folder holding it: a folder mounted in its place is
  // another's, and left as it is.
  FileDescriptor holder(
      ::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  const std::optional<uint64_t> mount = holder ? platform::mountIdOf(holder.get()) : std::nullopt;
  if (!mount) return 0;
  size_t removed = 0;
  // The folders where a file went, by their path under the root ("" for the root): each is
  // flushed once, after its last removal (the walk visits a folder after all it holds).
  std::set<std::string> touched;
  auto flush = [&touched](const std::string& path, int fd) {
    if (touched.erase(path) > 0) (void)syncFolder(fd);
  };
  platform::FolderWalk::Limits limits;
  limits.depth = kSweepDepth;
  platform::FolderWalk walk(
      [&](const platform::FolderWalk::Entry& entry) {
        if (S_ISDIR(entry.info.st_mode) && entry.folder >= 0) {
          flush(entry.path, entry.folder);
          return;
        }
        if (!S_ISREG(entry.info.st_mode) || !isTemporaryFileName(entry.name)) return;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(entry.info.st_mtim.tv_sec) +
                std::chrono::nanoseconds(entry.info.st_mtim.tv_nsec)));
        if (changed >= before) return;  // a write of this run, under way
        if (::unlinkat(entry.parent, entry.name.c_str(), 0) != 0) return;
        ++removed;
        // The files were garbage: a crash that brings them back costs nothing but another sweep.
        const size_t slash = entry.path.rfind('/');
        touched.insert(slash == std::string::npos ? std::string() : entry.path.substr(0, slash));
      },
      {}, limits);
  // What it did not reach stays, hidden from pages all the same.
  (void)walk.walk(folder.get(), *mount);
  if (walk.otherMount()) {
    base::log("The folder " + base::logField(root) +
              " is another mount; its files are left as they are.");
  }
  flush(std::string(), folder.get());
  return removed;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void forceOpenatWalkForTesting(bool force) { forceWalk.store(force); }

}  // namespace portico::plugins
