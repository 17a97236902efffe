#pragma once

namespace portico::container {
class PluginRegistry;
}

namespace portico::services::mall {

// Registers the points-mall shop plug-in class ("PelkUesManager"). Main thread.
void registerMallPlugins(container::PluginRegistry& registry);

}  // namespace portico::services::mall
