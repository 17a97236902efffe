#include "plugins/device/PTFileTransfer.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace portico::plugins {

bool PTFileTransfer::isFileExist(std::string_view path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(std::filesystem::path(std::string(path)), ec);
}

}  // namespace portico::plugins
