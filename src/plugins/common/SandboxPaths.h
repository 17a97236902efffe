#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace portico::plugins {

// Path checks the device plug-ins share to keep page-given paths inside the application's folders.
// Pure functions over the file system as it is at the call. Thread-safe.

// The normalised form of the root folder `directory` (created when missing): symbolic links
// resolved, no trailing "/".
std::string normalisedRoot(const std::filesystem::path& directory);

// `path` normalised ("." and ".." resolved, symbolic links of its existing part resolved), when it
// is absolute and lies inside one of `roots` (normalised roots), compared by whole path
// components; nothing otherwise, also for a path ending in a dangling symbolic link.
std::optional<std::string> resolveInsideRoots(std::string_view path,
                                              std::initializer_list<std::string_view> roots);

// `path` as a file to create or overwrite: absolute, its folder normalised (symbolic links
// resolved) inside one of `roots` (normalised roots), compared by whole path components, and its
// last component a name ("." and ".." are not) that is not a symbolic link, so that writing never
// follows a link placed there. The folder's normalised path with that name; nothing otherwise.
std::optional<std::string> writablePathInsideRoots(std::string_view path,
                                                   std::initializer_list<std::string_view> roots);

// The path of the name `name` inside the normalised folder `root`: `name` must be relative, hold
// no ".." component and not name `root` itself ("" or "."). Nothing when refused.
std::optional<std::string> pathInsideRoot(std::string_view root, std::string_view name);

}  // namespace portico::plugins
