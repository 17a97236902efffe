#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::platform {

// The folders the applications of one user share (pasteboards, URL sockets), and the rules that
// keep them private to that user.

// The shared folder `leaf`: "$PORTICO_SHARED/<leaf>", else "$XDG_RUNTIME_DIR/portico-<leaf>",
// else "/tmp/portico-<uid>/<leaf>". Thread-safe.
std::filesystem::path sharedFolder(std::string_view leaf);

// Makes `folder` (and any missing parent) with mode 0700 and checks that it is a folder owned by
// this user that no one else can write, inside a folder owned by this user or root. Fails with
// the Cocoa file-write error otherwise. Thread-safe.
base::Status ensurePrivateFolder(const std::filesystem::path& folder);

// A file name for an outside-given `name`: every byte outside [A-Za-z0-9._-] (and a leading
// '.') written as %XX, so no name climbs out of its folder or hides as a dot file; names whose
// escaped form is longer than `maxLength` keep a readable prefix and end in a hash (128 bits of
// SHA-256) of the whole name. `suffix` is appended. Thread-safe.
std::string safeFileName(std::string_view name, std::string_view suffix, size_t maxLength = 160);

}  // namespace portico::platform
