#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/api/ZuzurivOAuthFacade.h"

namespace portico::sdk::koko_openapi {

class ZuzurivOAuth;
struct ZuzurivSessionDelegate;

// The Koko Open API SDK as the application installs it: its context and the sessions the
// application registered. The application makes a session at launch and keeps no reference to
// it, while its registration, configuration refresh and reachability watch go on; so the SDK keeps
// every session it registered for its own life (the process's), and releases them when it is
// destroyed at termination. Made with std::make_shared. Main thread only.
class KokoOpenApi : public ZuzurivOAuthFacade, public std::enable_shared_from_this<KokoOpenApi> {
 public:
  KokoOpenApi(KokoOpenApiServices services, KokoOpenApiSettings settings);
  ~KokoOpenApi() override;

  void initWithAppId(std::string_view appId) override;

  KokoOpenApiContext& context() { return *context_; }
  // What the SDK offers the Koko message SDK, keeping this SDK (its owner) alive as long as it
  // is held.
  std::shared_ptr<KokoOpenApiKit> sharedKit() {
    return std::shared_ptr<KokoOpenApiKit>(shared_from_this(), &context_->kit());
  }
  const std::vector<std::shared_ptr<ZuzurivOAuth>>& sessions() const { return sessions_; }

 private:
  std::unique_ptr<KokoOpenApiContext> context_;
  std::vector<std::shared_ptr<ZuzurivOAuth>> sessions_;
  std::shared_ptr<ZuzurivSessionDelegate> delegate_;
};

}  // namespace portico::sdk::koko_openapi
