#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace portico::plugins {

// Writes `data` to the first free file of `directory` named `prefix` + a three-digit counter from
// 001 upward + `extension` ("photo_" and ".jpg" give "photo_001.jpg", then "photo_002.jpg", ...).
// The file is created exclusively, so an existing file is never overwritten, even by a writer
// racing this one. Answers the path; nothing when the directory cannot be written (or all 999
// names are taken). Thread-safe.
std::optional<std::filesystem::path> writeNumberedTemporaryFile(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view extension,
    std::span<const uint8_t> data);

// `directory` standardised (symbolic links, "." and ".." resolved), as the paths of numbered
// files are reported to pages, and created first when it is missing. Thread-safe.
std::filesystem::path standardizedDirectory(const std::filesystem::path& directory);

}  // namespace portico::plugins
