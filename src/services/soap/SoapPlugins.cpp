/*
 * Makes the SOAP plug-in available to the registry through a factory.
 */
#include "services/soap/SoapPlugins.h"

#include "container/PluginRegistry.h"
#include "services/soap/PAWsManager.h"

namespace portico::services::soap {

void registerSoapPlugins(container::PluginRegistry& registry,
                         std::shared_ptr<http::WireHTTPContext> http) {
  // The factory keeps its own shared pointer, so the plug-ins it makes share one engine context.
  registry.registerClass("PAWsManager", [http](const container::PluginContext& context) {
    return std::make_shared<PAWsManager>(context, http);
  });
}

}  // namespace portico::services::soap
