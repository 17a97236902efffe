#include "services/soap/SoapPlugins.h"

#include "container/PluginRegistry.h"
#include "services/soap/PAWsManager.h"

namespace portico::services::soap {

void registerSoapPlugins(container::PluginRegistry& registry) {
  registry.registerClass<PAWsManager>("PAWsManager");
}

}  // namespace portico::services::soap
