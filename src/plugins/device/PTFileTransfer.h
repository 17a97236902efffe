#pragma once

#include <string_view>

namespace portico::plugins {

// Moves files between the device and web servers for the pages and keeps a flat store of
// downloaded files in the application's Documents folder (service "com.portico.filetransfer").
// Main thread only.
class PTFileTransfer {
 public:
  // True when a file or directory exists at the absolute `path` (the splash screen asks whether a
  // downloaded picture is there). Thread-safe.
  static bool isFileExist(std::string_view path);
};

}  // namespace portico::plugins
