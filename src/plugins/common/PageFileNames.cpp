/*
 * Filters file names by whether their bytes are UTF-8 and words the log line that counts the ones
 * dropped.
 */
#include "plugins/common/PageFileNames.h"

#include "base/Log.h"
#include "base/Text.h"

namespace portico::plugins {

bool isNameForPage(std::string_view name) { return base::text::isValidUtf8(name); }

std::string keepNamesForPage(std::vector<std::string>& names, std::string_view folder) {
  // std::erase_if returns the number it removed, so `left` counts the names left out, not those
  // still in `names`.
  size_t left = std::erase_if(names, [](const std::string& name) { return !isNameForPage(name); });
  if (left == 0) return {};
  return "Left out of the listing of '" + base::logField(folder) + "': " + std::to_string(left) +
         " entries whose names are not UTF-8";
}

}  // namespace portico::plugins
