#pragma once

namespace portico::container {
class PluginRegistry;
}

namespace portico::services::soap {

// Registers the SOAP plug-in class ("PAWsManager"). Main thread.
void registerSoapPlugins(container::PluginRegistry& registry);

}  // namespace portico::services::soap
