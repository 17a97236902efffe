/*
 * Bookkeeping for requests that are skipped or sent without a waiting caller: a set remembers
 * which settings were logged, and a list of weak pointers finds what is still running at teardown.
 */
#include "sdk/koko_openapi/net/KokoOpenApiParts.h"

#include "base/Log.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"

namespace portico::sdk::koko_openapi {

void UnconfiguredServers::skip(const std::string& what) {
  if (logged_.insert(what).second) {
    base::logf("Koko Open API: \"%s\" is not configured; its requests are not sent", what.c_str());
  }
}

DetachedRequests::~DetachedRequests() {
  for (const auto& weak : requests_) {
    if (auto request = weak.lock()) request->cancel();
  }
}

void DetachedRequests::track(const std::shared_ptr<ZuzurivRequest>& request) {
  // Expired entries go first, so the list doesn't grow with every request ever tracked.
  std::erase_if(requests_, [](const auto& weak) { return weak.expired(); });
  requests_.push_back(request);
}

}  // namespace portico::sdk::koko_openapi
