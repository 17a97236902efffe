#include "sdk/koko_openapi/KokoOpenApi.h"

#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"

namespace portico::sdk::koko_openapi {

KokoOpenApi::KokoOpenApi(KokoOpenApiServices services, KokoOpenApiSettings settings)
    : context_(std::make_unique<KokoOpenApiContext>(std::move(services), std::move(settings))) {}

KokoOpenApi::~KokoOpenApi() {
  // The sessions refer to the context; they go first.
  sessions_.clear();
}

void KokoOpenApi::initWithAppId(std::string_view appId) {
  // The application is the session's delegate but takes none of its operations.
  if (!delegate_) delegate_ = std::make_shared<ZuzurivSessionDelegate>();
  sessions_.push_back(ZuzurivOAuth::initWithAppId(*context_, appId, delegate_));
}

}  // namespace portico::sdk::koko_openapi
