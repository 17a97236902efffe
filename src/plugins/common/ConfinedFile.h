#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "platform/storage/ScopedFd.h"

namespace portico::plugins {

// A file descriptor, closed when the object goes. Movable, not copyable.
using FileDescriptor = platform::ScopedFd;

// Why a confined open failed.
enum class ConfinedFailure {
  kNone,
  kOutside,   // not inside a root, ".." on the way, or a symbolic link met on the way or at the end
  kNotFound,  // nothing there (or a folder on the way is missing)
  kWrongKind,  // a FIFO, a device, a socket, or a folder where a file is wanted (or the reverse)
  kLinked,     // a file to write has more than one name (a hard link)
  kTooLarge,   // bigger than the reader's limit
  kOther,      // another system error (errorNumber says which)
};

// What a confined open gives: the descriptor and what fstat said of it, or why it failed.
struct ConfinedFile {
  FileDescriptor fd;
  ConfinedFailure failure = ConfinedFailure::kNone;
  int errorNumber = 0;  // errno of the failed call, 0 when no call failed
  uint64_t size = 0;
  bool isDirectory = false;

  bool ok() const { return failure == ConfinedFailure::kNone; }
};

// A folder opened inside a root and the name of an entry in it, for work on that entry by
// name relative to the folder's descriptor (create, replace, remove).
struct ConfinedEntry {
  FileDescriptor folder;
  std::string name;
  ConfinedFailure failure = ConfinedFailure::kNone;
  int errorNumber = 0;

  bool ok() const { return failure == ConfinedFailure::kNone; }
};

// What a confined open is for.
enum class ConfinedAccess {
  kReadFile,       // an existing regular file, read only
  kWriteFile,      // an existing regular file with one name, read and write
  kCreateFile,     // as kWriteFile, made empty (mode 0644) when missing
  kCreateNewFile,  // a new file made exclusively; fails (kOther, EEXIST) when the name is taken
  kReadDirectory,  // an existing folder, for listing
};

// Paths a page names are opened once and worked on through the descriptor. A path is opened from
// the descriptor of the root folder holding it (roots are absolute, normalised paths such as
// normalisedRoot() gives; the root's own path may hold links), one component after another,
// without following any symbolic link: openat2() with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it, else a walk of openat() with O_NOFOLLOW. So a folder swapped for a link
// between a check and the open, or a link planted at the end, is refused (kOutside) instead of
// leading out of the root. The entry is looked at (fstatat, no link followed) before it is
// opened, so FIFOs and devices are refused without being opened, and the open itself is
// O_NONBLOCK, so a FIFO swapped in at that moment cannot block; the open file is then checked
// again with fstat. Thread-safe (no shared state but the test switch below).

// Opens `path` (absolute) for `access` inside the first of `roots` that holds it, compared by
// whole path components of the lexically normalised path.
ConfinedFile openConfined(std::string_view path, std::initializer_list<std::string_view> roots,
                          ConfinedAccess access);
// The folder holding `path` opened inside its root, and `path`'s last component. The name must
// be a name ("", "." and ".." are not); the folder may be the root itself.
ConfinedEntry openConfinedParent(std::string_view path,
                                 std::initializer_list<std::string_view> roots);
// Opens the entry `name` (one component) of the open folder `folder` for `access`, with the
// same checks as openConfined().
ConfinedFile openConfinedAt(int folder, std::string_view name, ConfinedAccess access);

// Opens `path` for reading where no root confines it (a file a picker or the camera left anywhere):
// looked at first and opened non-blocking, never through a symbolic link at its name, so a FIFO,
// a device or a link is refused (kWrongKind) without being opened or waited on, then checked again
// with fstat.
ConfinedFile openRegularFile(const std::string& path);

// Reads an open file whole; kTooLarge (nothing read) when it holds more than `limit` bytes.
// Meant for a worker thread: a regular file never blocks the caller for long, but a big one
// takes its time.
std::optional<base::Bytes> readAllBounded(int fd, uint64_t limit, ConfinedFailure* failure);

// Writes every byte of `data` at `offset`, again after short writes and interruptions; false
// with errno set when the system refuses (a full disk).
bool writeAllAt(int fd, std::span<const uint8_t> data, uint64_t offset);

// Makes `name` in `folder` hold `prefix` (the first bytes of its old content, copied from
// `source`, -1 for none) followed by `data`, crash-safe: the bytes go to a new file beside it,
// are flushed to disk, the new file is renamed over the name and the folder is flushed. With
// `keepExisting` an existing entry is left as it is and the call fails with EEXIST. The new file
// takes the owner's rights of `mode` (group and others get none). False with errno set on failure;
// the old content is then untouched and no temporary file is left.
bool replaceFileAt(int folder, std::string_view name, int source, uint64_t prefix,
                   std::span<const uint8_t> data, unsigned mode, bool keepExisting = false);

// Creates a new, empty temporary file (mode 0600, a hidden name of its own) in `folder`, for
// content that publishFileAt() later puts in place. Answers the descriptor and sets `name`;
// an invalid descriptor with errno set on failure.
FileDescriptor createTemporaryFileAt(int folder, std::string* name);
// Puts the finished temporary file `temporary` of `folder` in place under `name` and flushes the
// folder: renamed over an existing entry, or with `keepExisting` linked only when the name is
// free (failing with EEXIST otherwise). The temporary name is gone afterwards, whatever the
// outcome. Flush the file itself first. False with errno set.
bool publishFileAt(int folder, const std::string& temporary, std::string_view name,
                   bool keepExisting);

// Appends `data` at `offset` of the open file (first growing it to `offset` with zeros when it
// is shorter) and flushes it to disk. On failure the file is cut back to `oldLength`, so a full
// disk never leaves half a line; false with errno set.
bool appendDurably(int fd, std::span<const uint8_t> data, uint64_t offset, uint64_t oldLength);

// Copies the regular file or folder `name` of `fromFolder` to the new name `newName` of
// `toFolder`, a folder recursively. Nothing leaves the roots: symbolic links, FIFOs, devices and
// sockets inside a copied folder are left out (never followed), and a source that is itself a
// link is refused (ELOOP). Holes of a sparse file stay holes (only its data is read and written).
// Every copied file is flushed to disk, every copied folder too, and `toFolder` at the end, so the
// copy is on disk when the call returns. False with errno set; what was copied so far stays. A
// large file takes its time: meant for a worker thread.
bool copyTreeAt(int fromFolder, std::string_view name, int toFolder, std::string_view newName);

// Removes the entry `name` of the open folder `folder` and flushes `folder`, so the removal is on
// disk when the call returns. A file, a symbolic link (the link itself, never what it points to)
// or a special file is unlinked; a folder only when it is empty, unless `recursive`, when
// everything in it goes first, by platform::FolderWalk: folders are entered one at a time by
// descriptor, without following links, each checked to be the one looked at, and never one of
// another mount: a folder swapped for a link meanwhile, or another file system or a folder of the
// same disk bound inside, is never entered, so nothing outside `folder` is removed. False with
// errno set (ENOENT when nothing is there, ENOTEMPTY for a folder that is not empty, the first
// failure's inside it); what was removed stays removed. A large tree takes its time: meant for a
// worker thread.
bool removeEntryAt(int folder, std::string_view name, bool recursive);

// Removes `path` (absolute) inside the first of `roots` holding it, as removeEntryAt() does, from
// the descriptor of the folder holding it (opened as openConfinedParent() does). 0, or the errno
// of the failure (ELOOP when a link or ".." is on the way).
int removeConfined(std::string_view path, std::initializer_list<std::string_view> roots,
                   bool recursive);

// Makes the folder `name` (mode `mode`) in the open folder `folder` and flushes `folder`, so the
// new folder is on disk before anything made in it is acknowledged. False with errno set
// (EEXIST when the name is taken).
bool makeFolderAt(int folder, std::string_view name, unsigned mode);

// Opens the folder `path` (absolute) inside the first of `roots` holding it, making each missing
// folder on the way (mode `mode`, each flushed into the folder holding it), with the checks of
// openConfined(): a link on the way is kOutside, a file kWrongKind.
ConfinedFile makeFoldersConfined(std::string_view path,
                                 std::initializer_list<std::string_view> roots, unsigned mode);

// Whether `name` is the name replaceFileAt() and createTemporaryFileAt() give the temporary file
// of a write under way. Such a file is the writer's until it is put in place; one that a crash
// left behind is removed at the next start (removeInterruptedWrites), and listings for a page
// leave these names out.
bool isTemporaryFileName(std::string_view name);

// Removes the temporary files (isTemporaryFileName) that interrupted writes left in the folder
// `root` and in the folders below it, when they were last changed before `before`: the files of
// writes under way are younger than the start that sweeps. Links are never followed, no other
// mount is entered (platform::FolderWalk) and nothing else is touched; a `root` that is another
// mount than the folder holding it is left whole, with a log line. Each folder where a file went
// is flushed once, after its removals. Answers how many were removed. Meant for
// a worker thread at start: the walk takes as long as the folders are large.
size_t removeInterruptedWrites(const std::string& root,
                               std::chrono::system_clock::time_point before);

// The name by which a library that opens files by name reaches the open file or folder `fd`
// itself (its entry under /proc/self/fd), whatever is renamed or linked meanwhile. That entry is
// a link: for a library that refuses a link at the end of a path, give it a folder's entry
// followed by "/" and a name, which reaches the name in the folder as opened. Valid while `fd`
// stays open.
std::string descriptorPath(int fd);

// Makes the confined opens use the openat() walk even where the kernel has openat2() (true), so
// tests can run both paths; false restores the default.
void forceOpenatWalkForTesting(bool force);

}  // namespace portico::plugins
