#include "services/mall/MallPlugins.h"

#include "container/PluginRegistry.h"
#include "services/mall/PelkUesManager.h"

namespace portico::services::mall {

void registerMallPlugins(container::PluginRegistry& registry) {
  registry.registerClass<PelkUesManager>("PelkUesManager");
}

}  // namespace portico::services::mall
