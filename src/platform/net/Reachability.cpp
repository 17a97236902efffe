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

std::string reachabilityFlagLetters(uint32_t flags, std::string_view layout) {
  const ReachabilityState s = reachabilityState(flags);
  std::string text;
  text.reserve(layout.size());
  for (char letter : layout) {
    bool set = true;
    switch (letter) {
      case 'W':
        set = s.isWWAN;
        break;
      case 'R':
        set = s.reachable;
        break;
      case 't':
        set = s.transientConnection;
        break;
      case 'c':
        set = s.connectionRequired;
        break;
      case 'C':
        set = s.connectionOnTraffic;
        break;
      case 'i':
        set = s.interventionRequired;
        break;
      case 'D':
        set = s.connectionOnDemand;
        break;
      case 'l':
        set = s.isLocalAddress;
        break;
      case 'd':
        set = s.isDirect;
        break;
      default:
        break;
    }
    text += set ? letter : '-';
  }
  return text;
}

}  // namespace portico::platform::net
