#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "plugins/common/ConfinedFile.h"

namespace portico::plugins {

// Creates the first free file of `directory` named as writeNumberedTemporaryFile() names them,
// exclusively (a name taken by anything, a link included, is skipped), and answers its path with
// the open descriptor (read and write) to work on it. Nothing when the directory cannot be
// written (or all 999 names are taken). Thread-safe.
std::optional<std::pair<std::filesystem::path, FileDescriptor>> createNumberedTemporaryFile(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view extension);

// Writes `data` to the first free file of `directory` named `prefix` + a three-digit counter from
// 001 upward + `extension` ("photo_" and ".jpg" give "photo_001.jpg", then "photo_002.jpg", ...).
// The file is created exclusively, so an existing file is never overwritten, even by a writer
// racing this one, and flushed to disk before the path is answered. Answers the path; nothing when
// the directory cannot be written (or all 999 names are taken). Thread-safe.
std::optional<std::filesystem::path> writeNumberedTemporaryFile(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view extension,
    std::span<const uint8_t> data);

// `directory` standardised (symbolic links, "." and ".." resolved), as the paths of numbered
// files are reported to pages, and created first when it is missing. Thread-safe.
std::filesystem::path standardizedDirectory(const std::filesystem::path& directory);

}  // namespace portico::plugins
