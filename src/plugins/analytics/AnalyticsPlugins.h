#pragma once

namespace portico::container {
class PluginRegistry;
}

namespace portico::plugins {

// Registers the analytics page plug-in by its class name ("WbPlugin"). Main thread.
void registerAnalyticsPlugins(container::PluginRegistry& registry);

}  // namespace portico::plugins
