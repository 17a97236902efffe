// The C library's checked variants and 32-bit offset renames would stand between these
// definitions and the names the rest of the program calls: this file defines the plain names.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include "tests/support/SyscallRecorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace {

using Inode = std::pair<dev_t, ino_t>;

// What the live recorder has seen. Made once and never destroyed: the functions below may be
// called while the program ends.
struct Recording {
  // One lock covers both members, so a call's line and its effect on what is dirty go in together.
  std::mutex mutex;
  std::vector<std::string> calls;      // guarded by mutex
  // Keyed by device and inode, not by path, so a file stays dirty through a rename. After a write
  // to /x/.t and a rename to /x/a the entry still reads "file /x/.t: write", until a flush clears
  // it or the file is freed.
  std::map<Inode, std::string> dirty;  // guarded by mutex: what a power cut would lose, and why
};

Recording& recording() {
  static Recording* state = new Recording;
  return *state;
}

std::atomic<bool> live{false};
// Set while a thread does the recorder's own bookkeeping, whose calls are not the program's.
thread_local bool bookkeeping = false;

// Relaxed order is enough for the flag, since the data it gates is read and written under the
// recording's mutex. The second test is per thread, so one thread's bookkeeping does not hide
// another thread's calls.
bool recordingNow() { return live.load(std::memory_order_relaxed) && !bookkeeping; }

// The next definition of `name` after this program's: the C library's (or a sanitizer's, which
// then calls the C library's).
template <typename Fn>
Fn realFunction(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
// Each function using this keeps its own static pointer, so the lookup runs once, on its first
// call. Calling the plain name instead would come back to the definition here and recurse without
// end. The signature comes from the system header through decltype, and the closing (void)0 makes
// the use end in a semicolon.
#define PORTICO_REAL(name)                                                \
  static const auto real_##name = realFunction<decltype(&::name)>(#name); \
  (void)0

// Keeps errno as the real call left it while the recorder looks at the result.
class Bookkeeping {
 public:
  // Takes errno at construction, so after a real call the guard has to be made before anything
  // else that could change it.
  Bookkeeping() : error_(errno), outer_(bookkeeping) { bookkeeping = true; }
  // Puts back the outer value rather than false, so a guard made inside another leaves the outer
  // one in force.
  ~Bookkeeping() {
    bookkeeping = outer_;
    errno = error_;
  }

 private:
  int error_;
  bool outer_;
};

std::string pathOfDescriptor(int fd) {
  // AT_FDCWD is a marker, not an open descriptor, so it has no entry under /proc/self/fd.
  if (fd == AT_FDCWD) {
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
  }
  char buffer[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating zero, so the length comes from its result. When it fails, the
  // /proc path itself is returned and the line still says which descriptor was meant.
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : link;
}

// With the working directory /tmp, AT_FDCWD and "a" give "/tmp/a". An absolute name ignores the
// folder, as the system calls do.
std::string pathAt(int folder, const char* name) {
  if (name == nullptr) return pathOfDescriptor(folder);
  if (name[0] == '/') return name;
  return pathOfDescriptor(folder) + "/" + name;
}

// The folder holding the entry `name` of the folder `folder`, looked up now.
bool folderHolding(int folder, const char* name, Inode* inode) {
  // "x/y/" names the entry y of x. With its last slash left on, y would be taken for its own
  // holder. A lone "/" is kept.
  std::string text(name);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  size_t slash = text.rfind('/');
  struct stat info {};
  int result;
  // A bare name lies in `folder` itself. fstat would refuse AT_FDCWD, so the working directory is
  // asked for as ".".
  if (slash == std::string::npos) {
    result = folder == AT_FDCWD ? ::stat(".", &info) : ::fstat(folder, &info);
  } else {
    // For "/a" the slash is at 0 and the text before it is empty, so "/" is named instead. For
    // "x/y" the holder is "x", looked up from `folder`. Flags of 0 follow a symbolic link to the
    // folder that really changed.
    result = ::fstatat(folder, slash == 0 ? "/" : text.substr(0, slash).c_str(), &info, 0);
  }
  if (result != 0) return false;
  *inode = {info.st_dev, info.st_ino};
  return true;
}

// Writes to /x/a by write, pwrite and write again leave one "write /x/a". An fsync between them
// ends the run, so the next write gets a line of its own and the order against flushes stays
// visible. Other calls are listed even when repeated. The caller holds the mutex.
void addCall(Recording& state, std::string call) {
  // A run of writes to one file is one line.
  if (!state.calls.empty() && state.calls.back() == call && call.rfind("write ", 0) == 0) return;
  state.calls.push_back(std::move(call));
}

// The file or folder the entry `name` of `folder` names, when removing that entry frees it (its
// last name): its number may then be given to a new file, which must not inherit its state.
struct Victim {
  bool freed = false;
  Inode inode{};
};
// Has to run before the real call, since afterwards the name is gone or leads to another file.
// When nothing has that name, the result is an empty victim and no state is dropped.
Victim victimAt(int folder, const char* name) {
  Victim victim;
  if (!recordingNow()) return victim;
  Bookkeeping guard;
  struct stat info {};
  // Links are not followed, because unlink and rename act on the link itself and not on its
  // target.
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return victim;
  // A folder counts whatever its link count, which can include its own "." entry. A file with a
  // second name lives on, so its unflushed bytes must stay dirty.
  victim.freed = S_ISDIR(info.st_mode) || info.st_nlink <= 1;
  victim.inode = {info.st_dev, info.st_ino};
  return victim;
}

// An entry of a folder was made, renamed, linked or removed; `victim` is what it replaced or
// removed.
void entryChanged(const char* call, int folder, const char* name, int folder2 = AT_FDCWD,
                  const char* name2 = nullptr, Victim victim = {}) {
  // Called after the real call succeeded. The entry may be gone by then, but only the folder
  // holding it is looked up, not the entry. Paths and folders are found before the mutex is taken.
  Bookkeeping guard;
  std::string line = std::string(call) + " " + pathAt(folder, name);
  if (name2 != nullptr) line += " " + pathAt(folder2, name2);
  Inode first{}, second{};
  bool hasFirst = folderHolding(folder, name, &first);
  bool hasSecond = name2 != nullptr && folderHolding(folder2, name2, &second);
  Recording& state = recording();
  std::lock_guard lock(state.mutex);
  if (victim.freed) state.dirty.erase(victim.inode);
  auto holding = [](int at, const char* entry) {
    return "folder " + std::filesystem::path(pathAt(at, entry)).parent_path().string() + ": ";
  };
  // A rename from /x/a to /y/b marks both folders, and each needs its own flush. Within one folder
  // both assignments hit the same key, leaving one line. A later change replaces the text of an
  // earlier one, so a folder has one entry however many changes it waits on.
  if (hasFirst) state.dirty[first] = holding(folder, name) + line;
  if (hasSecond) state.dirty[second] = holding(folder2, name2) + line;
  addCall(state, std::move(line));
}

// Bytes of the open file `fd` changed.
void dataChanged(const char* call, int fd) {
  Bookkeeping guard;
  struct stat info {};
  // Pipes, sockets and terminals hold nothing a flush would save, so only regular files count.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::string path = pathOfDescriptor(fd);
  Recording& state = recording();
  std::lock_guard lock(state.mutex);
  // The dirty entry names the call that was made, while the list of calls says "write" for every
  // kind of data change, which lets addCall fold them. A pwrite gives "file /x/a: pwrite" here and
  // "write /x/a" there.
  state.dirty[{info.st_dev, info.st_ino}] = "file " + path + ": " + call;
  addCall(state, std::string("write ") + path);
}

// The open file or folder `fd` was flushed.
void flushed(const char* call, int fd) {
  Bookkeeping guard;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  std::string line = std::string(call) + " " + pathOfDescriptor(fd);
  Recording& state = recording();
  std::lock_guard lock(state.mutex);
  // Clears this inode alone. After a new file is flushed, its folder stays dirty until the folder
  // is flushed too.
  state.dirty.erase({info.st_dev, info.st_ino});
  addCall(state, std::move(line));
}

void flushedAll(const char* call) {
  Bookkeeping guard;
  Recording& state = recording();
  std::lock_guard lock(state.mutex);
  state.dirty.clear();
  addCall(state, call);
}

// The lookup fails for each new file, and the guard keeps that ENOENT from reaching the caller's
// errno.
bool exists(int folder, const char* name) {
  Bookkeeping guard;
  struct stat info {};
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The mode is read only when the flags call for one. Callers leave it out otherwise, and reading a
// missing argument is undefined.
mode_t modeArgument(int flags, va_list arguments) {
  // O_TMPFILE shares a bit with O_DIRECTORY, so all its bits are compared; a test for nonzero
  // would also match a plain folder open.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

// Records what an open with `flags` of `name` in `folder` did: made the file, or emptied it.
int afterOpen(int fd, int folder, const char* name, int flags, bool existed) {
  // A failed open changed nothing, and O_TMPFILE makes a file without a name, so no folder
  // changed.
  if (fd < 0 || !recordingNow() || (flags & O_TMPFILE) == O_TMPFILE) return fd;
  // O_CREAT with O_TRUNC on a new file records only "create", which marks the folder. On an
  // existing file it records only the truncation, which marks the file.
  if ((flags & O_CREAT) != 0 && !existed) entryChanged("create", folder, name);
  if ((flags & O_TRUNC) != 0 && existed) dataChanged("truncate", fd);
  return fd;
}

// The open comes as a callable so that existence can be checked before it runs; afterwards the
// file would be there either way. Without O_CREAT no check is needed, since a successful open
// shows that the file existed.
template <typename Open>
int openAt(Open open, int folder, const char* name, int flags) {
  bool existed = recordingNow() && (flags & O_CREAT) != 0 ? exists(folder, name) : true;
  return afterOpen(open(), folder, name, flags, existed);
}

}  // namespace

// ---- The interposed functions.

extern "C" {

// The real call goes first and only success is recorded, so a failed flush leaves the file dirty.
int fsync(int fd) {
  PORTICO_REAL(fsync);
  int result = real_fsync(fd);
  if (result == 0 && recordingNow()) flushed("fsync", fd);
  return result;
}

int fdatasync(int fd) {
  PORTICO_REAL(fdatasync);
  int result = real_fdatasync(fd);
  if (result == 0 && recordingNow()) flushed("fdatasync", fd);
  return result;
}

void sync() noexcept {
  PORTICO_REAL(sync);
  real_sync();
  if (recordingNow()) flushedAll("sync");
}

int syncfs(int fd) noexcept {
  PORTICO_REAL(syncfs);
  int result = real_syncfs(fd);
  if (result == 0 && recordingNow()) flushedAll("syncfs");
  return result;
}

// A short write still counts, while a failed or empty one changed no bytes.
ssize_t write(int fd, const void* data, size_t size) {
  PORTICO_REAL(write);
  ssize_t result = real_write(fd, data, size);
  if (result > 0 && recordingNow()) dataChanged("write", fd);
  return result;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  PORTICO_REAL(pwrite);
  ssize_t result = real_pwrite(fd, data, size, offset);
  if (result > 0 && recordingNow()) dataChanged("pwrite", fd);
  return result;
}

// Programs built for 64-bit offsets call this name. It is recorded as "pwrite" too, so a test
// reads the same text for both.
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  PORTICO_REAL(pwrite64);
  ssize_t result = real_pwrite64(fd, data, size, offset);
  if (result > 0 && recordingNow()) dataChanged("pwrite", fd);
  return result;
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  PORTICO_REAL(writev);
  ssize_t result = real_writev(fd, parts, count);
  if (result > 0 && recordingNow()) dataChanged("writev", fd);
  return result;
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  PORTICO_REAL(pwritev);
  ssize_t result = real_pwritev(fd, parts, count, offset);
  if (result > 0 && recordingNow()) dataChanged("pwritev", fd);
  return result;
}

int ftruncate(int fd, off_t length) noexcept {
  PORTICO_REAL(ftruncate);
  int result = real_ftruncate(fd, length);
  if (result == 0 && recordingNow()) dataChanged("ftruncate", fd);
  return result;
}

int ftruncate64(int fd, off64_t length) noexcept {
  PORTICO_REAL(ftruncate64);
  int result = real_ftruncate64(fd, length);
  if (result == 0 && recordingNow()) dataChanged("ftruncate", fd);
  return result;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  PORTICO_REAL(fallocate);
  int result = real_fallocate(fd, mode, offset, length);
  if (result == 0 && recordingNow()) dataChanged("fallocate", fd);
  return result;
}

// Only the target is marked, since the source is just read.
ssize_t copy_file_range(int from, off64_t* fromOffset, int to, off64_t* toOffset, size_t size,
                        unsigned flags) {
  PORTICO_REAL(copy_file_range);
  ssize_t result = real_copy_file_range(from, fromOffset, to, toOffset, size, flags);
  if (result > 0 && recordingNow()) dataChanged("copy_file_range", to);
  return result;
}

// The optional mode has to be fetched here, because a variadic function cannot hand its arguments
// to another one directly.
int open(const char* name, int flags, ...) {
  PORTICO_REAL(open);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return openAt([&] { return real_open(name, flags, mode); }, AT_FDCWD, name, flags);
}

int open64(const char* name, int flags, ...) {
  PORTICO_REAL(open64);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return openAt([&] { return real_open64(name, flags, mode); }, AT_FDCWD, name, flags);
}

int openat(int folder, const char* name, int flags, ...) {
  PORTICO_REAL(openat);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return openAt([&] { return real_openat(folder, name, flags, mode); }, folder, name, flags);
}

int openat64(int folder, const char* name, int flags, ...) {
  PORTICO_REAL(openat64);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return openAt([&] { return real_openat64(folder, name, flags, mode); }, folder, name, flags);
}

// creat takes no flags, so the ones it stands for are passed on for the record.
int creat(const char* name, mode_t mode) {
  PORTICO_REAL(creat);
  return openAt([&] { return real_creat(name, mode); }, AT_FDCWD, name,
                O_CREAT | O_WRONLY | O_TRUNC);
}

int mkdir(const char* name, mode_t mode) noexcept {
  PORTICO_REAL(mkdir);
  int result = real_mkdir(name, mode);
  if (result == 0 && recordingNow()) entryChanged("mkdir", AT_FDCWD, name);
  return result;
}

int mkdirat(int folder, const char* name, mode_t mode) noexcept {
  PORTICO_REAL(mkdirat);
  int result = real_mkdirat(folder, name, mode);
  if (result == 0 && recordingNow()) entryChanged("mkdirat", folder, name);
  return result;
}

// The victim is the folder itself. Its own dirty state goes, and the folder above it becomes
// dirty.
int rmdir(const char* name) noexcept {
  PORTICO_REAL(rmdir);
  Victim victim = victimAt(AT_FDCWD, name);
  int result = real_rmdir(name);
  if (result == 0 && recordingNow()) {
    entryChanged("rmdir", AT_FDCWD, name, AT_FDCWD, nullptr, victim);
  }
  return result;
}

int unlink(const char* name) noexcept {
  PORTICO_REAL(unlink);
  Victim victim = victimAt(AT_FDCWD, name);
  int result = real_unlink(name);
  if (result == 0 && recordingNow()) {
    entryChanged("unlink", AT_FDCWD, name, AT_FDCWD, nullptr, victim);
  }
  return result;
}

int unlinkat(int folder, const char* name, int flags) noexcept {
  PORTICO_REAL(unlinkat);
  Victim victim = victimAt(folder, name);
  int result = real_unlinkat(folder, name, flags);
  if (result == 0 && recordingNow()) {
    entryChanged("unlinkat", folder, name, AT_FDCWD, nullptr, victim);
  }
  return result;
}

// The victim is what `to` named before, as the file under `from` lives on with its state.
int rename(const char* from, const char* to) noexcept {
  PORTICO_REAL(rename);
  Victim victim = victimAt(AT_FDCWD, to);
  int result = real_rename(from, to);
  if (result == 0 && recordingNow()) {
    entryChanged("rename", AT_FDCWD, from, AT_FDCWD, to, victim);
  }
  return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
  PORTICO_REAL(renameat);
  Victim victim = victimAt(toFolder, to);
  int result = real_renameat(fromFolder, from, toFolder, to);
  if (result == 0 && recordingNow()) {
    entryChanged("renameat", fromFolder, from, toFolder, to, victim);
  }
  return result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
              unsigned flags) noexcept {
  PORTICO_REAL(renameat2);
  // An exchange frees nothing.
  Victim victim = (flags & RENAME_EXCHANGE) != 0 ? Victim{} : victimAt(toFolder, to);
  // With RENAME_NOREPLACE an existing target makes the call fail, so a victim found above is then
  // left unused.
  int result = real_renameat2(fromFolder, from, toFolder, to, flags);
  if (result == 0 && recordingNow()) {
    entryChanged("renameat2", fromFolder, from, toFolder, to, victim);
  }
  return result;
}

// Only the new name's folder changes, so `from` is not recorded.
int link(const char* from, const char* to) noexcept {
  PORTICO_REAL(link);
  int result = real_link(from, to);
  if (result == 0 && recordingNow()) entryChanged("link", AT_FDCWD, to);
  return result;
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept {
  PORTICO_REAL(linkat);
  int result = real_linkat(fromFolder, from, toFolder, to, flags);
  if (result == 0 && recordingNow()) entryChanged("linkat", toFolder, to);
  return result;
}

// The target is just text stored in the link, so the line names the link alone.
int symlink(const char* target, const char* name) noexcept {
  PORTICO_REAL(symlink);
  int result = real_symlink(target, name);
  if (result == 0 && recordingNow()) entryChanged("symlink", AT_FDCWD, name);
  return result;
}

int symlinkat(const char* target, int folder, const char* name) noexcept {
  PORTICO_REAL(symlinkat);
  int result = real_symlinkat(target, folder, name);
  if (result == 0 && recordingNow()) entryChanged("symlinkat", folder, name);
  return result;
}

}  // extern "C"

namespace portico::testing {

// Clears before going live. In the other order, a call recorded in between would be wiped.
SyscallRecorder::SyscallRecorder() {
  clear();
  live.store(true);
}

SyscallRecorder::~SyscallRecorder() { live.store(false); }

std::vector<std::string> SyscallRecorder::calls() const {
  Recording& state = recording();
  std::lock_guard lock(state.mutex);
  return state.calls;
}

std::vector<std::string> SyscallRecorder::notDurable(const std::filesystem::path& root) const {
  // Keeps the walk's own calls out of the record.
  Bookkeeping guard;
  // Everything reachable from the root, the root itself and the folders above it.
  std::vector<Inode> reachable;
  auto add = [&](const std::filesystem::path& path) {
    struct stat info {};
    // lstat takes a symbolic link as itself, so what it points to outside the root is not counted.
    if (::lstat(path.c_str(), &info) == 0) reachable.push_back({info.st_dev, info.st_ino});
  };
  // For /a/b this adds /a/b, /a and /, and stops there because the parent of / is / again.
  for (std::filesystem::path above = root;; above = above.parent_path()) {
    add(above);
    if (above == above.parent_path()) break;
  }
  std::error_code ec;
  // The error code keeps the iterator from throwing. When the root is a plain file the walk yields
  // nothing, and the file was already added above.
  for (std::filesystem::recursive_directory_iterator walk(root, ec), end; !ec && walk != end;
       walk.increment(ec)) {
    add(walk->path());
  }
  std::vector<std::string> lost;
  Recording& state = recording();
  // Taken after the walk, so other threads' calls wait only for the lookups.
  std::lock_guard lock(state.mutex);
  // The lines follow the order of `reachable`: the root, the folders above it, then what the walk
  // found.
  for (const Inode& inode : reachable) {
    auto found = state.dirty.find(inode);
    if (found != state.dirty.end()) lost.push_back(found->second);
  }
  return lost;
}

// Both go under one lock, so no call can land between the two and be half forgotten.
void SyscallRecorder::clear() {
  Recording& state = recording();
  std::lock_guard lock(state.mutex);
  state.calls.clear();
  state.dirty.clear();
}

}  // namespace portico::testing
