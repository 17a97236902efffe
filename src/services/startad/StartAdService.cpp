/*
 * Makes the launch managers and page delegates from one stored set of services and options, a new
 * object for each call, and registers the manager class as a page plug-in.
 */
#include "services/startad/StartAdService.h"

#include <utility>

#include "container/PluginRegistry.h"
#include "services/startad/LoadStartAdWebViewDelegate.h"

namespace portico::services::startad {

StartAdService::StartAdService(StartAdServices services, StartAdManagerOptions options)
    : services_(std::move(services)), options_(std::move(options)) {}

std::shared_ptr<ZLoadStartAdManager> StartAdService::makeLoadStartAdManager(
    std::weak_ptr<StartAdHost> host, base::DictionaryRef settings) {
  // Works on a copy, so settings given for one manager do not carry over to the next; null
  // settings leave the service's own in place.
  StartAdManagerOptions options = options_;
  if (settings) options.settings = std::move(settings);
  return std::make_shared<LoadStartAdManager>(services_, std::move(options), std::move(host));
}

std::shared_ptr<ZLoadStartAdWebViewDelegate> StartAdService::makeLoadStartAdWebViewDelegate(
    std::weak_ptr<StartAdHost> host) {
  return std::make_shared<LoadStartAdWebViewDelegate>(std::move(host), services_.cachesDirectory);
}

void registerStartAdPlugins(container::PluginRegistry& registry) {
  registry.registerClass<LoadStartAdManager>(LoadStartAdManager::kClassName);
}

}  // namespace portico::services::startad
