#pragma once

namespace portico::container {
class PluginRegistry;
}

namespace portico::plugins {

// Registers the sharing, login, payment and push plug-in classes by their class names
// ("PushNotification", "RPushManager", ...). One line per class. Main thread.
void registerSocialPlugins(container::PluginRegistry& registry);

}  // namespace portico::plugins
