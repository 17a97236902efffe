#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::testing {

// The bytes of a text, copied.
inline base::Bytes bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// The whole content of a file as it is on disk; empty when the file cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes `data` the whole content of a file, creating or truncating it.
inline void writeFile(const std::filesystem::path& path, const base::Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace portico::testing
