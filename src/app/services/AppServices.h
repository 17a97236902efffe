#pragma once

#include <memory>

#include "app/services/KokoFacades.h"
#include "app/services/ParleyFacade.h"
#include "app/services/UsageAgentFacade.h"
#include "container/HalloFacade.h"
#include "container/PushFacade.h"

namespace portico::app::services {

// The SDKs and agents the application delegate talks to. A null member is a subsystem that is
// not installed: the application runs without it, and the delegate logs each missing one once at
// launch.
struct AppServices {
  std::shared_ptr<UsageAgentFacade> usageAgent;
  std::shared_ptr<PYApiFacade> parley;
  std::shared_ptr<container::HLApiFacade> hallo;
  std::shared_ptr<ZuzurivOAuthFacade> kokoOpenApi;
  std::shared_ptr<KokoApiInterfaceFacade> kokoMessage;
  std::shared_ptr<container::PushFacade> push;
};

}  // namespace portico::app::services
