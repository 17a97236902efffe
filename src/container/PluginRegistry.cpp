/*
 * Stores plug-in factories by class name and looks them up.
 */
#include "container/PluginRegistry.h"

#include <utility>

namespace portico::container {

void PluginRegistry::registerClass(std::string className, Factory factory) {
  factories_[std::move(className)] = std::move(factory);
}

const PluginRegistry::Factory* PluginRegistry::find(std::string_view className) const {
  auto it = factories_.find(className);
  // The pointer leads into the map, so registering the name again changes the factory behind it.
  return it == factories_.end() ? nullptr : &it->second;
}

}  // namespace portico::container
