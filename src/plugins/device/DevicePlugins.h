#pragma once

namespace portico::container {
class PluginRegistry;
}

namespace portico::plugins {

// Registers the device plug-in classes by their class names ("PTConnection", ...). Main thread.
void registerDevicePlugins(container::PluginRegistry& registry);

}  // namespace portico::plugins
