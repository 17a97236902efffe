#pragma once

#include <string_view>

namespace portico::sdk::koko_openapi {

// The Koko Open API SDK's contract with the rest of the application. The SDK supplies the real
// facade (installed by the application's launcher); until it is installed the application runs
// without it. Header only. Main thread only (the Koko SDKs require it).

// The application's Koko id is registered by making a session object, which the application does
// not keep.
class ZuzurivOAuthFacade {
 public:
  virtual ~ZuzurivOAuthFacade() = default;
  // Makes a session object for `appId` (registering the id with the Koko platform) and lets it
  // go at once.
  virtual void initWithAppId(std::string_view appId) = 0;
};

}  // namespace portico::sdk::koko_openapi
