#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::platform {

// The folders the applications of one user share (pasteboards, URL sockets), and the rules that
// keep them private to that user.

// The shared folder `leaf`: "$PORTICO_SHARED/<leaf>", else "$XDG_RUNTIME_DIR/portico-<leaf>",
// else "/tmp/portico-<uid>/<leaf>". Thread-safe.
std::filesystem::path sharedFolder(std::string_view leaf);

// Makes `folder` (and any missing parent) with mode 0700 and checks that it is this user's own,
// so that no one else can read what goes into it or put something of theirs in its place: from
// the root on, each level is opened inside the one before without following a link (a link at any
// level is refused, and nothing is made through one); every level on the way belongs to this user
// or root and lets no one else replace what it holds (others may not write it, unless the sticky
// bit keeps them to their own entries, as in /tmp); the folder itself belongs to this user and no
// one else can write it. The checks are made on the opened folders, not on their names. Fails
// with the Cocoa file-write error, whose description says why ("belongs to user 1001", "can be
// written by other users (mode 0777)", "is inside /tmp/x, which is a symbolic link", ...).
// Thread-safe.
base::Status ensurePrivateFolder(const std::filesystem::path& folder);

// The folder `leaf` this user's applications share (sharedFolder()) when it is this user's own
// (see ensurePrivateFolder()); otherwise the folder `ownFolder()` names, one of the application's
// own (inside its home) that stands in for it, made private the same way, and one line in the log
// names the shared folder, why it is not used, and that `what` (such as "URLs from later starts")
// go through the stand-in instead. `ownFolder` is called only then. The same environment and
// stand-in give the same answer: two starts of one application choose the same folder. Fails when
// the stand-in cannot be used either. The stand-in's path is given with the links on its way
// resolved (its levels are then checked as the shared folder's are). Thread-safe.
base::Result<std::filesystem::path> sharedFolderOrOwn(
    std::string_view leaf, const std::function<std::filesystem::path()>& ownFolder,
    std::string_view what);

// A file name for an outside-given `name`: every byte outside [A-Za-z0-9._-] (and a leading
// '.') written as %XX, so no name climbs out of its folder or hides as a dot file; names whose
// escaped form is longer than `maxLength` keep a readable prefix and end in a hash (128 bits of
// SHA-256) of the whole name. `suffix` is appended. Thread-safe.
std::string safeFileName(std::string_view name, std::string_view suffix, size_t maxLength = 160);

}  // namespace portico::platform
