#include "container/BridgeOriginRule.h"

#include "base/Log.h"

namespace portico::container {

bool BridgeOriginRule::admits(const platform::WebDocument& caller) { return !caller.opaque(); }

std::string BridgeOriginRule::refusal(const platform::WebDocument& caller) {
  return "Refusing the calls of " +
         (caller.url.empty() ? std::string("a document") : base::logURL(caller.url)) +
         ": a document of an opaque origin has no bridge";
}

}  // namespace portico::container
