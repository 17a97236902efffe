#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform {

// What the application does with a store file it cannot use. A file that does not parse is never
// replaced in place: it is renamed aside, so that the user (or support) can still look at it, and
// a new store is started. A file that cannot be read (an I/O error, too many open files) may be
// perfectly good: it is left alone and nothing is written over it. Thread-safe.

// Renames the store at `file` to "<name>.damaged-<UTC time>" in its folder (a free name is found
// when that one is taken; nothing is ever renamed over) and logs one line naming both files and
// `why`. The files SQLite keeps beside a database ("-journal", "-wal", "-shm") go with it, so
// that a hot journal is never applied to the new store. Gives the new name; fails (and logs)
// when the rename fails, and the file must then be left as it is.
base::Result<std::filesystem::path> setDamagedStoreAside(const std::filesystem::path& file,
                                                         std::string_view why);

// Keeps `bytes`, the value stored under `key` in the store at `file` that cannot be used, in a new
// file "<name>.<key>.damaged-<UTC time>" beside the store (mode 0600; a free name is found when
// that one is taken), written and flushed with its folder before this returns, and logs one line
// naming it and `why`. The caller then removes the value from the store. Gives the new name;
// fails (and logs) when the file cannot be written, and the value must then be left as it is.
base::Result<std::filesystem::path> setDamagedValueAside(const std::filesystem::path& file,
                                                         std::string_view key,
                                                         std::span<const uint8_t> bytes,
                                                         std::string_view why);

// Logs that the store at `file` cannot be read, and why, the first time only: a store that stays
// unreadable gets one log line, however often it is tried, until storeReadable(file).
void logUnreadableStore(const std::filesystem::path& file, std::string_view why);
// The store at `file` was read again: a later failure is logged anew.
void storeReadable(const std::filesystem::path& file);

// Whether a failed read of a store (PropertyList::readFile, readRegularFile) found a damaged
// store rather than none or an unreadable one: content that does not parse, a symbolic link, a
// FIFO, a device or a socket in its place, or a file past the reader's limit. (A folder in its
// place is a store that cannot be read: it is left as it is.)
bool isDamagedStoreError(const base::Error& error);

// Reads a property-list store (XML or binary) whose top level is a dictionary, following the rules
// above. Gives its dictionary (immutable); null when there is no store to use: no file yet, or a
// damaged one (isDamagedStoreError) or one that holds no dictionary, which has been set aside.
// Fails when the file cannot be read (logged once) or a damaged one cannot be set aside: then
// nothing may be written over it.
base::Result<base::DictionaryRef> readDictionaryStore(const std::filesystem::path& file);

}  // namespace portico::platform
