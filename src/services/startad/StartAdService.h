#pragma once

#include <memory>

#include "services/startad/LoadStartAdManager.h"
#include "services/startad/StartAdServices.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::container {
class PluginRegistry;
}

namespace portico::services::startad {

// The start-up advertisement service behind its contract: the launch manager and the
// advertisement page's delegate, on the platform services it is given. The application's
// launcher makes one (StartAdServices::from the installed set) and installs it in the
// container's services. Main thread only.
class StartAdService final : public StartAdFacade {
 public:
  // A service on `services`; the managers it makes take `options` (a clock there replaces the
  // services' clock).
  explicit StartAdService(StartAdServices services, StartAdManagerOptions options = {});

  // A launch manager with no web view, working through `host`; its key comes from `settings`
  // unless the service's options name key providers.
  std::shared_ptr<ZLoadStartAdManager> makeLoadStartAdManager(
      std::weak_ptr<StartAdHost> host, base::DictionaryRef settings) override;
  std::shared_ptr<ZLoadStartAdWebViewDelegate> makeLoadStartAdWebViewDelegate(
      std::weak_ptr<StartAdHost> host) override;

 private:
  StartAdServices services_;
  StartAdManagerOptions options_;
};

// Registers the page plug-in class "ZLoadStartAdManager". Main thread.
void registerStartAdPlugins(container::PluginRegistry& registry);

}  // namespace portico::services::startad
