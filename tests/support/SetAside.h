#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace portico::testing {

// The copies a damaged store at `store` was set aside as: the files beside it named
// "<its name>.damaged-...", in name order.
inline std::vector<std::filesystem::path> setAsideCopies(const std::filesystem::path& store) {
  std::vector<std::filesystem::path> copies;
  const std::string prefix = store.filename().string() + ".damaged-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(store.parent_path(), ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) copies.push_back(entry.path());
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace portico::testing
