#pragma once

#include <memory>

namespace portico::container {
class PluginRegistry;
}
namespace portico::http {
class WireHTTPContext;
}

namespace portico::services::soap {

// Registers the SOAP plug-in class ("PAWsManager"), whose requests run in the engine context
// `http`. Main thread.
void registerSoapPlugins(container::PluginRegistry& registry,
                         std::shared_ptr<http::WireHTTPContext> http);

}  // namespace portico::services::soap
