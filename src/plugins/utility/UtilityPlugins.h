#pragma once

namespace portico::container {
class PluginRegistry;
}

namespace portico::plugins {

// Registers the utility plug-in classes by their class names ("DESManager", "CommonFunctions",
// ...). Main thread.
void registerUtilityPlugins(container::PluginRegistry& registry);

}  // namespace portico::plugins
