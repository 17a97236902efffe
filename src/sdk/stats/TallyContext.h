#pragma once

#include <memory>

#include "sdk/common/SharedUDID.h"
#include "sdk/stats/Tally.h"
#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/TallyDataConfigHolder.h"
#include "sdk/stats/TallyDispatcher.h"
#include "sdk/stats/TallyEnvironment.h"
#include "sdk/stats/TallyEvent.h"
#include "sdk/stats/TallyHelper.h"
#include "sdk/stats/TallyQueues.h"
#include "sdk/stats/TallyStore.h"
#include "sdk/stats/api/TallyHelperFacade.h"

namespace portico::platform {
class Bundle;
struct Platform;
class Clock;
class NotificationCenter;
class PasteboardServer;
class RunLoop;
class Sandbox;
class UserDefaults;
class DeviceProfile;
namespace net {
class ReachabilityProvider;
class URLLoader;
class WiFiNetwork;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::stats {

// The platform services the statistics SDK uses. All are required.
struct TallyServices {
  // The main loop: lifecycle notifications are observed there and the reachability watch posts
  // its notification there.
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  std::shared_ptr<platform::Sandbox> sandbox;  // Documents holds the event store
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::UserDefaults> userDefaults;
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  std::shared_ptr<platform::net::URLLoader> urlLoader;
  std::shared_ptr<platform::net::ReachabilityProvider> reachability;
  std::shared_ptr<platform::net::WiFiNetwork> wifi;
  std::shared_ptr<platform::Clock> clock;

  // The services of an installed platform set, with the host's Wi-Fi and the system clock.
  static TallyServices from(const platform::Platform& platform);
};

// Everything of the statistics SDK that the system keeps per process (its singletons and
// class-level state). The application makes one; tests make one per fixture. It builds every
// part once, in dependency order, and hands each only what it uses: the settings, the queues,
// the event index, the device identifier's cache, the environment, the store, the helper, the
// online configuration, what events read, the dispatcher and the facade. Building touches no
// file: the environment, the database and the stored configurations are read when the SDK
// starts or first needs them. Destroying it stops the queues after the blocks they already hold
// (blocks submitted from then on are dropped), then releases the parts in reverse order.
// It is also the SDK's facade for the rest of the system. Thread-safe.
class TallyContext : public TallyHelperFacade {
 public:
  TallyContext(TallyServices services, TallyRegistrations registrations);
  ~TallyContext() override;
  TallyContext(const TallyContext&) = delete;
  TallyContext& operator=(const TallyContext&) = delete;

  // TallyHelperFacade: the facade's start and key-value event, the settings' debug switch.
  void startWithAppkey(std::string_view appkey) override;
  void trackCustomKeyValueEvent(std::string_view eventId, base::DictionaryRef props,
                                const std::optional<std::string>& appkey, bool isRealTime) override;
  bool debugEnable() const override { return config_.debugEnable(); }

  // The parts, for the application's wiring and for tests.
  TallyConfig& config() { return config_; }
  Tally& tally() { return tally_; }
  TallyHelper& helper() { return helper_; }
  TallyStore& store() { return store_; }
  TallyDispatcher& dispatcher() { return dispatcher_; }
  // The online configuration: empty until the facade's start loads the stored ones.
  TallyDataConfigHolder& configHolder() { return holder_; }
  // What events read while they write themselves.
  const TallyEventSources& eventSources() const { return eventSources_; }

  // Waits until the SDK's queues have run every block, including the ones those blocks
  // submitted. For tests and orderly shut-down; not from a block of the SDK.
  void waitUntilIdle() { queues_.waitUntilIdle(); }

 private:
  // Declared in dependency order: each part is built after, and destroyed before, the parts
  // and services it is given.
  const TallyServices services_;
  TallyConfig config_;
  TallyQueues queues_;
  TallyEventIndex eventIndex_;
  common::SharedUDID sharedUDID_;
  TallyEnvironment environment_;
  TallyStore store_;
  TallyHelper helper_;
  TallyDataConfigHolder holder_;
  const TallyEventSources eventSources_;
  TallyDispatcher dispatcher_;
  Tally tally_;
};

}  // namespace portico::sdk::stats
