#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform {

// Reading a file that another program can replace or plant: a store in a folder other programs
// share, a property list of the bundle, a pasteboard. Such a file is opened once, read only,
// without following a symbolic link at its last component (O_NOFOLLOW) and without waiting
// (O_NONBLOCK), so that a FIFO planted in its place holds neither the open nor the read. What is
// there is looked at first (lstat), so a FIFO or a device is refused without being opened, and
// the open file is checked again on its descriptor (fstat: a regular file; a new version renamed
// over it meanwhile is read); everything after works on that descriptor. Thread-safe.

// Reads the regular file at `path` whole. Fails (kCocoaErrorDomain, the file's path as
// "NSFilePath") with kFileReadNoSuchFileError when nothing is there; kFileReadCorruptFileError
// when a symbolic link, a FIFO, a device or a socket is there; kFileReadTooLargeError when it
// holds more than `limit` bytes; kFileReadUnknownError for a folder (it may hold anything, and is
// no file that was damaged) and any other failure (the system's reason as "NSUnderlyingError").
// A caller that keeps a store in the file treats the second and third as a damaged store, the
// last as one it cannot read.
base::Result<base::Bytes> readRegularFile(const std::filesystem::path& path, uint64_t limit);

// Opens the regular file at `path` for reading with the same care, for a reader that streams it
// instead of holding it whole (a copy, an upload): never through a symbolic link at its last
// component, never waiting on a FIFO, and a regular file on the descriptor. Answers the
// descriptor, at the file's start and closed on exec, which the caller closes. Fails as
// readRegularFile() does, without a size limit.
base::Result<int> openRegularFileForReading(const std::filesystem::path& path);

// Reads the open regular file `fd` whole from its start, at most `limit` bytes (the file may
// grow while it is read: kFileReadTooLargeError, nothing returned, once it holds more). The
// descriptor's offset is left alone. `path` names the file in errors. Fails as
// readRegularFile() does.
base::Result<base::Bytes> readOpenFile(int fd, uint64_t limit, std::string_view path);

}  // namespace portico::platform
