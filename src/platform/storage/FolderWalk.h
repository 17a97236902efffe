#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage/ScopedFd.h"

namespace portico::platform {

// How far a FolderWalk goes.
struct FolderWalkLimits {
  // At most this many entries are listed in all; those beyond are left (FolderWalk::cut()).
  size_t entries = std::numeric_limits<size_t>::max();
  // Folders at this depth (1 for the root's own) are visited but not entered (FolderWalk::cut()).
  size_t depth = std::numeric_limits<size_t>::max();
};

// A walk of a folder tree through descriptors, for work that must stay inside the tree (making a
// home private, emptying a folder, sweeping it for garbage). Every rule that keeps such work
// inside lives here, once:
// - entries are listed from the open folder and looked at without following a link; a link is
//   visited as the link itself, never what it points to;
// - a folder is entered only through a descriptor opened without following a link and checked to
//   be the entry listed (its device, inode and mount);
// - the walk works on one mount, the one it is told (the home's, for work in the home), and
//   never leaves it: a root on another mount is left whole (a folder mounted where the walk
//   would start is another's, whatever it holds), and a mount inside the tree is neither
//   entered nor visited: another file system, and a folder (or a file) of the same disk bound
//   there, which has the device number of the folders around it and is told apart only by its
//   mount's id (statx's STATX_MNT_ID, else the "mnt_id:" line of /proc/self/fdinfo). Where no
//   mount id can be had at all, no folder is entered and nothing is visited;
// - one folder is open at a time besides the root's, however deep the tree: the way back up
//   opens ".." and checks that it is the folder the walk came from, so a folder moved meanwhile
//   ends the walk rather than lead it elsewhere.
// Not thread-safe (one walk on one thread); it blocks for as long as the tree is large.
class FolderWalk {
 public:
  // One entry the walk met on the root's mount.
  struct Entry {
    int parent;               // the open folder holding it
    const std::string& name;  // its name in `parent`
    const struct stat& info;  // what it is; a folder's as its own descriptor says
    const std::string& path;  // its path relative to the walk's root ("a/b")
    int folder;               // a folder's own descriptor; -1 for anything else
  };
  // Called once for each entry, deepest first: a folder after everything in it, so that the
  // visit may remove it. A visit may change or remove the entry it is given and nothing else;
  // a descriptor it opens on a file checks it with isEntry().
  using Visit = std::function<void(const Entry&)>;
  // Called for each entry that could not be looked at, opened or listed (its path, "." for the
  // root, and errno); the walk goes on past it.
  using Failure = std::function<void(const std::string& path, int error)>;

  using Limits = FolderWalkLimits;

  explicit FolderWalk(Visit visit, Failure failed = {}, Limits limits = {});

  // Walks what the open folder `root` holds (not the folder itself), on the mount `mount` (a
  // mountIdOf() id). False when it stopped before the end: a folder moved so that the way back
  // up was lost (told to `failed`), `root` could not be listed or has no mount id (told to
  // `failed` as "."), or `root` is on another mount than `mount` (nothing visited, told to
  // `failed` as "." with EXDEV, and otherMount() set). A cut by the limits still answers true.
  bool walk(int root, uint64_t mount);
  // Whether the last walk() left its root alone for being on another mount.
  bool otherMount() const { return otherMount_; }
  // Whether a limit left entries unvisited.
  bool cut() const { return cut_; }
  // How many entries of another mount the walk passed over.
  size_t passedOver() const { return passedOver_; }

  // Whether the open `fd` is the entry `entry` describes, on the walk's mount: for a visit that
  // opens a file to change it.
  bool isEntry(int fd, const Entry& entry) const;

 private:
  Visit visit_;
  Failure failed_;
  Limits limits_;
  uint64_t mount_ = 0;
  size_t listed_ = 0;
  size_t passedOver_ = 0;
  bool cut_ = false;
  bool otherMount_ = false;
};

// The id of the mount that the file open as `fd` is on: statx's STATX_MNT_ID, else the "mnt_id:"
// line of /proc/self/fdinfo/<fd>. None (errno set) when neither tells.
std::optional<uint64_t> mountIdOf(int fd);

// Opens the folder `name` of the open folder `folder` without following a link, when it is the
// entry `expected` describes (device and inode) and on the same mount as `folder`. Invalid with
// errno set otherwise: EBUSY when another folder or another mount took the name.
ScopedFd openFolderOnSameMount(int folder, const std::string& name, const struct stat& expected);

// What removeEverythingIn() did.
struct Removal {
  size_t removed = 0;  // entries removed
  size_t failed = 0;   // entries that could not be looked at, listed or removed
  int firstError = 0;  // the errno of the first of those
  size_t kept = 0;     // entries of another mount, left in place
  bool cut = false;    // a limit left entries unvisited
};

// Removes everything the open folder `folder` holds, deepest first, as a FolderWalk with
// `limits` reaches it on the mount `mount` (`folder`'s own when none is given): links as links,
// nothing of another mount (a folder holding one stays, not empty; a `folder` that is not on
// `mount` stays whole, told to `failed` as "." with EXDEV). `removed` hears of each entry removed
// (its path under `folder`), `failed` of each that could not be (its path and errno), and the walk
// goes on past it. `folder` itself is not flushed.
Removal removeEverythingIn(int folder,
                           const std::function<void(const std::string& path)>& removed = {},
                           const FolderWalk::Failure& failed = {}, FolderWalk::Limits limits = {},
                           std::optional<uint64_t> mount = std::nullopt);

// The names in the open folder `folder`, without "." and "..", read through a description of its
// own (the offset of `folder`'s stays untouched): at most `most` of them, `more` set when there
// were more. False with errno set when it cannot be listed.
bool listNames(int folder, std::vector<std::string>& names,
               size_t most = std::numeric_limits<size_t>::max(), bool* more = nullptr);

// Makes mountIdOf() read /proc/self/fdinfo even where statx tells the mount (true), so tests run
// both ways; false restores the default.
void readMountIdsFromFdinfoForTesting(bool fromFdinfo);

}  // namespace portico::platform
