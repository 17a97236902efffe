#include "platform/net/Reachability.h"

namespace portico::platform::net {

ReachabilityState reachabilityState(uint32_t flags) {
  auto has = [flags](uint32_t bit) { return (flags & bit) != 0; };
  ReachabilityState state;
  state.reachable = has(kReachabilityFlagsReachable);
  state.transientConnection = has(kReachabilityFlagsTransientConnection);
  state.connectionRequired = has(kReachabilityFlagsConnectionRequired);
  state.connectionOnTraffic = has(kReachabilityFlagsConnectionOnTraffic);
  state.interventionRequired = has(kReachabilityFlagsInterventionRequired);
  state.connectionOnDemand = has(kReachabilityFlagsConnectionOnDemand);
  state.isLocalAddress = has(kReachabilityFlagsIsLocalAddress);
  state.isDirect = has(kReachabilityFlagsIsDirect);
  state.isWWAN = has(kReachabilityFlagsIsWWAN);
  if (state.reachable) {
    const bool connectsByItself =
        (state.connectionOnDemand || state.connectionOnTraffic) && !state.interventionRequired;
    if (state.isWWAN) {
      state.route = ReachabilityState::Route::kWWAN;
    } else if (!state.connectionRequired || connectsByItself) {
      state.route = ReachabilityState::Route::kWiFi;
    }
  }
  state.localWiFi = state.reachable && state.isDirect;
  return state;
}

}  // namespace portico::platform::net
