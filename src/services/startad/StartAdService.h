#pragma once

#include <memory>

#include "platform/Platform.h"
#include "services/startad/LoadStartAdManager.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::container {
class PluginRegistry;
}

namespace portico::services::startad {

// The start-up advertisement service behind its contract: the launch manager and the
// advertisement page's delegate, on the platform services the application installed. The
// application's launcher makes one and installs it in the container's services. Main thread only.
class StartAdService final : public StartAdFacade {
 public:
  // A service on `platform` (its main run loop, notification center, sandbox and URL loader).
  explicit StartAdService(platform::Platform platform, StartAdManagerOptions options = {});

  // A launch manager with no web view, working through `host`; its key comes from `settings`
  // unless the service's options name key providers.
  std::shared_ptr<ZLoadStartAdManager> makeLoadStartAdManager(
      std::weak_ptr<StartAdHost> host, base::DictionaryRef settings) override;
  std::shared_ptr<ZLoadStartAdWebViewDelegate> makeLoadStartAdWebViewDelegate(
      std::weak_ptr<StartAdHost> host) override;

 private:
  platform::Platform platform_;
  StartAdManagerOptions options_;
};

// Registers the page plug-in class "ZLoadStartAdManager". Main thread.
void registerStartAdPlugins(container::PluginRegistry& registry);

}  // namespace portico::services::startad
