#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform {
class RunLoop;
}

namespace portico::platform::net {

// The platform's reachability flag word: how a target can be reached. Bit values are fixed; the
// system's reachability classes test them by value.
enum ReachabilityFlags : uint32_t {
  kReachabilityFlagsTransientConnection = 1u << 0,
  kReachabilityFlagsReachable = 1u << 1,
  kReachabilityFlagsConnectionRequired = 1u << 2,
  kReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kReachabilityFlagsInterventionRequired = 1u << 4,
  kReachabilityFlagsConnectionOnDemand = 1u << 5,
  kReachabilityFlagsIsLocalAddress = 1u << 16,
  kReachabilityFlagsIsDirect = 1u << 17,
  kReachabilityFlagsIsWWAN = 1u << 18,
};

// A flag word read as answers. `route` and `localWiFi` are the two readings the system's
// reachability classes share; an SDK with its own reading builds it from the single flags.
struct ReachabilityState {
  // How a target is reached by the common reading: not at all; over a route that needs no
  // connection set up by the user (counted as Wi-Fi); or over the cellular network.
  enum class Route { kNone, kWiFi, kWWAN };

  bool reachable = false;
  bool transientConnection = false;
  bool connectionRequired = false;
  bool connectionOnTraffic = false;
  bool interventionRequired = false;
  bool connectionOnDemand = false;
  bool isLocalAddress = false;
  bool isDirect = false;
  bool isWWAN = false;

  // Reachable, and a connection that may be needed comes up without the user: none is required,
  // or it starts on demand or on traffic with no intervention. Cellular beats both.
  Route route = Route::kNone;
  // Reachable and direct: the local Wi-Fi test.
  bool localWiFi = false;
};

// Decodes a flag word (ReachabilityFlags bits; unknown bits are ignored). Pure; any thread.
ReachabilityState reachabilityState(uint32_t flags);

// The flags as letters in the order `layout` gives them, '-' for a clear flag: W (cellular),
// R (reachable), t (transient), c (connection required), C (on traffic), i (intervention
// required), D (on demand), l (local address), d (direct); any other character stands as it is.
// The system's classes log the flags this way, each in its own order. Pure; any thread.
std::string reachabilityFlagLetters(uint32_t flags, std::string_view layout);

// The address that stands for "the internet" (0.0.0.0) and the link-local network that stands
// for "the local Wi-Fi" (169.254.0.0).
inline SocketAddress internetReachabilityAddress() { return SocketAddress::ipv4(0, 0, 0, 0); }
inline SocketAddress localWiFiReachabilityAddress() { return SocketAddress::ipv4(169, 254, 0, 0); }

// One watched target: a host name or an address. Reads its flags at any time; once scheduled on
// a run loop it calls its callback there with the new flags whenever they change. Thread rule:
// the thread that schedules it (any thread before that); destroy it on that thread.
class ReachabilityTarget {
 public:
  using Callback = std::function<void(uint32_t flags)>;

  virtual ~ReachabilityTarget() = default;

  // The flags now (ReachabilityFlags bits; 0 = not reachable). Fails when the system's state
  // cannot be read.
  virtual base::Result<uint32_t> flags() = 0;

  // Sets the change callback (an empty one clears it).
  virtual base::Status setCallback(Callback callback) = 0;

  // Starts watching on `loop` (which must run on the calling thread and outlive the
  // scheduling): the callback runs there after every change of the flags. Fails when the system
  // cannot be watched or the target is already scheduled.
  virtual base::Status scheduleWithRunLoop(RunLoop& loop) = 0;

  // Stops watching; no callback runs afterwards. Harmless when not scheduled.
  virtual void unscheduleFromRunLoop() = 0;
};

// Makes reachability targets. Thread-safe.
class ReachabilityProvider {
 public:
  virtual ~ReachabilityProvider() = default;

  // A target for a host name (or a numeric address text). Nothing is resolved: a name counts as
  // reachable when the internet is. Fails for an empty name.
  virtual base::Result<std::unique_ptr<ReachabilityTarget>> createWithName(
      std::string_view hostName) = 0;

  // A target for an address: internetReachabilityAddress() asks for any route to the internet,
  // localWiFiReachabilityAddress() for a local network link, any other address for the route to
  // it. Fails for address families the provider does not handle.
  virtual base::Result<std::unique_ptr<ReachabilityTarget>> createWithAddress(
      const SocketAddress& address) = 0;
};

}  // namespace portico::platform::net
