#pragma once

#include <memory>

namespace portico::analytics {
class UsageAgentFacade;
}
namespace portico::sdk::parley {
class PYApiFacade;
}
namespace portico::sdk::hallo {
class HLApiFacade;
}
namespace portico::sdk::koko_openapi {
class ZuzurivOAuthFacade;
}
namespace portico::sdk::koko_message {
class KokoApiInterfaceFacade;
}
namespace portico::sdk::push {
class PushFacade;
}
namespace portico::sdk::account {
class OpAccountFacade;
}
namespace portico::services::startad {
class StartAdFacade;
}

namespace portico::container {

// The SDKs and agents installed in this process, by their contract interfaces (each SDK's `api/`
// folder). The application's launcher fills the slots; the container hands them to the
// application delegate and, through PluginContext, to every plug-in. A null slot is a subsystem
// that is not installed: its users run without it (the container's push calls go to an inert
// facade). A new SDK adds its slot here.
struct Services {
  std::shared_ptr<analytics::UsageAgentFacade> usageAgent;
  std::shared_ptr<sdk::parley::PYApiFacade> parley;
  std::shared_ptr<sdk::hallo::HLApiFacade> hallo;
  std::shared_ptr<sdk::koko_openapi::ZuzurivOAuthFacade> kokoOpenApi;
  std::shared_ptr<sdk::koko_message::KokoApiInterfaceFacade> kokoMessage;
  std::shared_ptr<sdk::push::PushFacade> push;
  std::shared_ptr<sdk::account::OpAccountFacade> account;
  // The start-up advertisement service (the container runs InertStartAdFacade when null).
  std::shared_ptr<services::startad::StartAdFacade> startAd;
};

}  // namespace portico::container
