#include "services/startad/StartAdService.h"

#include <utility>

#include "container/PluginContext.h"
#include "container/PluginRegistry.h"
#include "platform/storage/Sandbox.h"
#include "services/startad/LoadStartAdWebViewDelegate.h"

namespace portico::services::startad {

StartAdService::StartAdService(platform::Platform platform, StartAdManagerOptions options)
    : platform_(std::move(platform)), options_(std::move(options)) {}

std::shared_ptr<ZLoadStartAdManager> StartAdService::makeLoadStartAdManager(
    std::weak_ptr<StartAdHost> host, base::DictionaryRef settings) {
  container::PluginContext context;
  context.platform = platform_;
  StartAdManagerOptions options = options_;
  if (settings) options.settings = std::move(settings);
  return std::make_shared<LoadStartAdManager>(context, std::move(options), std::move(host));
}

std::shared_ptr<ZLoadStartAdWebViewDelegate> StartAdService::makeLoadStartAdWebViewDelegate(
    std::weak_ptr<StartAdHost> host) {
  return std::make_shared<LoadStartAdWebViewDelegate>(std::move(host),
                                                      platform_.sandbox->cachesDirectory());
}

void registerStartAdPlugins(container::PluginRegistry& registry) {
  registry.registerClass<LoadStartAdManager>(LoadStartAdManager::kClassName);
}

}  // namespace portico::services::startad
