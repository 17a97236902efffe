#pragma once

#include <memory>

namespace portico::container {
class PluginRegistry;
}

namespace portico::services::mall {

class SharedNetworkManager;

// Registers the points-mall shop plug-in class ("PelkUesManager"), whose plug-ins send through
// the manager `networkManager` holds. Main thread.
void registerMallPlugins(container::PluginRegistry& registry,
                         std::shared_ptr<SharedNetworkManager> networkManager);

}  // namespace portico::services::mall
