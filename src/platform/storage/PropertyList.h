#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/CocoaError.h"

namespace portico::platform {

enum class PropertyListFormat : uint8_t { XML, Binary };

// Reading and writing property lists: dictionaries, arrays, texts, data, dates, booleans, integers
// (signed 64-bit and unsigned 64-bit) and reals. A UID of a keyed archive appears as the
// one-entry dictionary {"CF$UID": integer} in both directions. Property lists have no null.
// Stateless; thread-safe.
class PropertyList {
 public:
  // The most values read() produces unless told otherwise: every container and everything in it,
  // a sub-tree the data refers to from several places counted each time it is reached.
  static constexpr size_t kMaxValues = size_t{1} << 22;
  // The most values a property list that another program hands over (a pasteboard, a keyed
  // archive) may expand to: far more than an exchange between applications carries, and few
  // enough that reading one never holds the main thread for long.
  static constexpr size_t kMaxExchangedValues = size_t{1} << 16;

  // Parses XML or binary data (told apart by the "bplist00" header). Containers get the given
  // mutability. `format`, when given, receives the format found. Fails with
  // kPropertyListReadCorruptError on malformed input, or when the data expands to more than
  // `maxValues` values; untrusted input is bounded in depth and expansion and never read out of
  // bounds.
  static base::Result<base::Value> read(std::span<const uint8_t> data,
                                        base::Mutability mutability = base::Mutability::Immutable,
                                        PropertyListFormat* format = nullptr,
                                        size_t maxValues = kMaxValues);

  // Serializes `value`. Fails with kPropertyListWriteInvalidError when the value holds a null or
  // is nested deeper than 512 levels.
  static base::Result<base::Bytes> write(const base::Value& value, PropertyListFormat format);

  // Reads and parses the file at `path`, opened as a file another program can replace (see
  // readRegularFile): never through a symbolic link, never waiting on a FIFO. Fails with
  // kFileReadNoSuchFileError when it is missing, kFileReadCorruptFileError when a link, a FIFO,
  // a device or a socket is there, kFileReadTooLargeError past kMaxFileSize bytes,
  // kFileReadUnknownError when it cannot be read (a folder is there, an I/O error), or as read()
  // does.
  static base::Result<base::Value> readFile(
      const std::filesystem::path& path, base::Mutability mutability = base::Mutability::Immutable,
      PropertyListFormat* format = nullptr);

  // Serializes `value` and replaces the file at `path` atomically (see writeFileAtomically).
  static base::Status writeFile(const std::filesystem::path& path, const base::Value& value,
                                PropertyListFormat format,
                                std::filesystem::perms permissions = kDefaultPermissions);

  // The most bytes readFile() reads.
  static constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;

  // 0600, whatever the umask: what the application keeps is its user's alone.
  static constexpr std::filesystem::perms kDefaultPermissions =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
};

// Replaces the file at `path` with `bytes` so that readers see either the old or the new content:
// the bytes go to a temporary file in the same folder, which is synced and then renamed over the
// target. On failure the old file is left as it was and the temporary file is removed. Fails with
// kFileWriteUnknownError (POSIX errno in the user info under "NSUnderlyingError" as a text).
// Thread-safe.
base::Status writeFileAtomically(
    const std::filesystem::path& path, std::span<const uint8_t> bytes,
    std::filesystem::perms permissions = PropertyList::kDefaultPermissions);

// Removes the temporary files that writes of `path` by writeFileAtomically() left beside it when
// they were cut short (a crash between making the temporary file and renaming it). Only call it
// when no write of `path` can be under way (under the lock its writers take). Answers how many
// were removed. Thread-safe.
size_t removeInterruptedWrites(const std::filesystem::path& path);

// The temporary files that cut-short writes of `path` left beside it (what
// removeInterruptedWrites() would remove), without removing anything. Thread-safe.
std::vector<std::filesystem::path> interruptedWritesOf(const std::filesystem::path& path);

}  // namespace portico::platform
