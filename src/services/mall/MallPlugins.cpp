/*
 * Binds the plug-in class name to a factory that builds a PelkUesManager.
 */
#include "services/mall/MallPlugins.h"

#include "container/PluginRegistry.h"
#include "services/mall/PelkUesManager.h"

namespace portico::services::mall {

void registerMallPlugins(container::PluginRegistry& registry,
                         std::shared_ptr<SharedNetworkManager> networkManager) {
  // The lambda holds its own shared pointer, so the network manager lives at least as long as the
  // factory.
  registry.registerClass("PelkUesManager",
                         [networkManager](const container::PluginContext& context) {
                           return std::make_shared<PelkUesManager>(context, networkManager);
                         });
}

}  // namespace portico::services::mall
