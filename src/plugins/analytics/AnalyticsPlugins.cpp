/*
 * Makes the analytics plug-in creatable from the registry by tying its class to a text name.
 */
#include "plugins/analytics/AnalyticsPlugins.h"

#include "container/PluginRegistry.h"
#include "plugins/analytics/WbPlugin.h"

namespace portico::plugins {

void registerAnalyticsPlugins(container::PluginRegistry& registry) {
  registry.registerClass<WbPlugin>("WbPlugin");
}

}  // namespace portico::plugins
