// The Koko Open API SDK's registration list of archived classes.
#include "sdk/koko_openapi/messaging/ZuzurivMessages.h"
#include "sdk/koko_openapi/net/APIResponse.h"

namespace portico::sdk::koko_openapi {

void registerKokoOpenApiClasses(platform::CodingRegistry& registry) {
  registry.add(platform::CodingClass::of<APIResponse>(APIResponse::kClassName));
  registerZuzurivMessageClasses(registry);
}

const platform::CodingRegistry& kokoOpenApiCodingRegistry() {
  static const platform::CodingRegistry registry = [] {
    platform::CodingRegistry r;
    registerKokoOpenApiClasses(r);
    return r;
  }();
  return registry;
}

}  // namespace portico::sdk::koko_openapi
