#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/api/TallyHelperFacade.h"

namespace portico::platform {
class Bundle;
struct Platform;
class Clock;
class NotificationCenter;
class PasteboardServer;
class RunLoop;
class Sandbox;
class SerialQueue;
class UserDefaults;
class DeviceProfile;
namespace net {
class ReachabilityProvider;
class URLLoader;
class WiFiNetwork;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::common {
class SharedUDID;
}

namespace portico::sdk::stats {

class Tally;
class TallyDataConfigHolder;
class TallyDispatcher;
class TallyHelper;
class TallyStore;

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

// The serial queues of the SDK.
enum class TallyQueue {
  kAnalysis,    // "ZuzurivAnalysis": the report strategies
  kStore,       // "StatStore": the event store's writes and sends
  kDispatcher,  // "HttpDispatcher": one report request at a time and the reply's configuration
};

// Everything of the statistics SDK that the system keeps per process (its singletons and
// class-level state): the settings, the facade, the helper with the environment, the store, the
// dispatcher, the online configuration and the device identifier's cache. The application makes
// one; tests make one per fixture. Destroying it stops the SDK's queues after the blocks they
// already hold (blocks submitted from then on are dropped), then releases the objects.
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

  const TallyServices& services() const { return services_; }
  TallyConfig& config() { return config_; }
  // The facade (its class-level state exists from the start; its instance from the first start).
  Tally& tally();
  // The helper, created (with the environment) on first use, exactly once whichever thread asks.
  TallyHelper& helper();
  // The store, created (opening the database) on first use.
  TallyStore& store();
  // The dispatcher, created on first use.
  TallyDispatcher& dispatcher();
  // The online configuration holder; null until initConfigHolder ran.
  TallyDataConfigHolder* configHolder();
  // Creates the holder on the first call (which loads the stored configurations and runs
  // `block`); later calls return it and ignore `block`.
  TallyDataConfigHolder& initConfigHolder(const std::function<void()>& block);
  // The statistics variant of the SharedUDID agreement, with its process cache.
  common::SharedUDID& sharedUDID();

  // Submits `fn` to `queue`; dropped once the context is being destroyed.
  void submit(TallyQueue queue, std::function<void()> fn);
  // Runs `fn` on `queue` and waits for it; runs it in place when called from that queue.
  void runSync(TallyQueue queue, const std::function<void()>& fn);
  // True when called from a block of `queue`.
  bool isCurrent(TallyQueue queue) const;

  // Waits until the three queues have run every block, including the ones those blocks
  // submitted. For tests and orderly shut-down; not from a block of the SDK.
  void waitUntilIdle();

  // The current time as whole seconds since 1970 UTC (the services' clock).
  int64_t now() const;

  // The event index shared by every event of the process (starts at 1): advanced by one and
  // read in one atomic step, or only read.
  int64_t advanceEventIndex() { return eventIndex_.fetch_add(1) + 1; }
  int64_t currentEventIndex() const { return eventIndex_.load(); }

 private:
  platform::SerialQueue& queue(TallyQueue queue) const;

  TallyServices services_;
  TallyConfig config_;
  std::unique_ptr<common::SharedUDID> sharedUDID_;
  std::unique_ptr<Tally> tally_;

  std::mutex createMutex_;  // guards the creation of the objects below
  std::unique_ptr<TallyHelper> helper_;
  std::unique_ptr<TallyStore> store_;
  std::unique_ptr<TallyDispatcher> dispatcher_;
  std::unique_ptr<TallyDataConfigHolder> holder_;
  std::atomic<TallyHelper*> helperReady_{nullptr};
  std::atomic<TallyStore*> storeReady_{nullptr};
  std::atomic<TallyDispatcher*> dispatcherReady_{nullptr};
  std::atomic<TallyDataConfigHolder*> holderReady_{nullptr};
  std::atomic<int64_t> eventIndex_{1};

  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> submitted_{0};
  // Declared last so that they stop (running what they hold) before anything above goes.
  std::unique_ptr<platform::SerialQueue> analysisQueue_;
  std::unique_ptr<platform::SerialQueue> storeQueue_;
  std::unique_ptr<platform::SerialQueue> dispatcherQueue_;
};

// Writes `format` to the log when the settings' `debugEnable` is on.
void tallyDebug(const TallyConfig& config, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace portico::sdk::stats
