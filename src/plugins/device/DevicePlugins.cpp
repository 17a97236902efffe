#include "plugins/device/DevicePlugins.h"

#include "container/PluginRegistry.h"
#include "plugins/device/PTConnection.h"

namespace portico::plugins {

void registerDevicePlugins(container::PluginRegistry& registry) {
  registry.registerClass<PTConnection>("PTConnection");
}

}  // namespace portico::plugins
