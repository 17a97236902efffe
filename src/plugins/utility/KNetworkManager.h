#pragma once

#include <memory>
#include <string>

#include "base/Result.h"
#include "base/Value.h"
#include "container/PTPlugin.h"

namespace portico::platform::net {
class ReachabilityTarget;
}

namespace portico::plugins {

// Tells the page, at the moment of the call, whether a network path is up (service class
// "KNetworkManager"): in general (the zero address), to a dotted IPv4 address, or to a host name.
// Each action reads the flags of one reachability target once and answers "true" when the target
// is reachable without first setting up a connection, "false" otherwise, and status 9 "Error"
// when the flags cannot be read or no target can be made (a missing option, an address that is
// not dotted IPv4). Nothing is watched or kept between calls. Main thread only.
class KNetworkManager : public container::PTPlugin {
 public:
  explicit KNetworkManager(const container::PluginContext& context);

  void checkConnection(base::Array& arguments, base::Dictionary& options);
  void checkConnectionWithAddress(base::Array& arguments, base::Dictionary& options);
  void checkConnectionWithName(base::Array& arguments, base::Dictionary& options);

  // The callback id of the last checkConnection call.
  const std::string& callbackId() const { return callbackId_; }

 private:
  // Reads `target`'s flags once and answers `callbackId`.
  void answer(const std::string& callbackId,
              base::Result<std::unique_ptr<platform::net::ReachabilityTarget>> target);

  std::string callbackId_;
};

}  // namespace portico::plugins
