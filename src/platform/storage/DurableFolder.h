#pragma once

#include <filesystem>

namespace portico::platform {

// Folders that outlast a power cut. A folder made, or an entry made, renamed or removed in a
// folder, is only in the kernel's cache until the folder holding it is flushed (fsync): a power
// cut before that loses it, with everything acknowledged inside it. Thread-safe.

// Makes the folder `path` and every missing folder above it (mode `mode`; folders that exist keep
// theirs), flushing each folder made into the folder holding it before the next one is made, so a
// folder this call made is on disk when it returns. True when `path` is a folder afterwards;
// false with errno set otherwise.
bool makeFoldersDurably(const std::filesystem::path& path, unsigned mode = 0700);

// Flushes the entries of the folder `folder` to disk (after a file was made, renamed or removed
// in it). File systems that cannot flush a folder (EINVAL) keep their entries by other means and
// count as flushed. False with errno set.
bool syncFolder(const std::filesystem::path& folder);

}  // namespace portico::platform
