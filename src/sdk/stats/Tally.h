#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "platform/notification/NotificationCenter.h"
#include "sdk/stats/TallyTimings.h"
#include "sdk/stats/TallyUser.h"

namespace portico::platform {
class Clock;
class UserDefaults;
namespace net {
class ReachabilityProvider;
}
}  // namespace portico::platform

namespace portico::sdk::stats {

class TallyConfig;
class TallyCustomEvent;
class TallyDataConfigHolder;
class TallyDispatcher;
class TallyEvent;
class TallyHelper;
class TallyQueues;
class TallyStore;
struct TallyEventSources;

// An exception reported with Tally::trackException.
struct TallyException {
  std::string name;
  std::string reason;
  std::vector<std::string> callStackSymbols;
};

// The statistics SDK's front door. It starts the SDK, keeps the current session, times pages
// and custom events, builds the events and hands each to the report pipeline: events committed
// before the start wait in a buffer (at most 128), a per-session limit applies, and on the
// "ZuzurivAnalysis" queue the report strategy sends the event at once, stores it for a batch or
// drops it:
//   1 send now; 2 store, send a batch once `minBatchReportCount` wait; 3 and 6 store, send at
//   start and at each new session; 4 send on Wi-Fi, else store; 5 store, send everything every
//   `sendPeriodMinutes`; 7 send now and never store (dropped without Wi-Fi).
// With `smartReporting` every strategy but 7 sends at once on Wi-Fi; without any network an
// event is stored (strategy 7: dropped). A real-time event uses strategy 1.
//
// The class-level state (sessions, timings, the pre-start buffer) exists from the context's
// creation; the instance part (queue work, store, online configuration, lifecycle observers)
// from the first successful start. Thread rule: callers may use any thread; the lifecycle
// handlers run on the main thread, where the application posts its notifications.
class Tally {
 public:
  // The SDK's parts and the services the facade drives. All must outlive it.
  struct Parts {
    TallyConfig& config;
    TallyQueues& queues;
    TallyHelper& helper;
    TallyStore& store;
    TallyDataConfigHolder& holder;
    TallyDispatcher& dispatcher;
    const TallyEventSources& events;  // for the debug line of each reported event
    const platform::Clock& clock;
    platform::NotificationCenter& notificationCenter;  // the application's lifecycle
    platform::UserDefaults& defaults;                  // the last periodic send
    platform::net::ReachabilityProvider& reachability;
  };

  explicit Tally(Parts parts);
  ~Tally();
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // Starts the SDK with `appkey` ("ITLYP" + the Parley id, for Parley): a second key is
  // appended after "|". Does nothing while statistics are off or for an empty key.
  void startWithAppkey(std::string_view appkey);
  // Starts only when `version` is not higher than the SDK's "1.4.1" (else switches statistics
  // off and answers false).
  bool startWithAppkey(std::string_view appkey, std::string_view checkedSdkVersion);
  // True once a start created the instance.
  bool started() const { return started_.load(); }

  // Sends up to `count` stored events (-1: all) now.
  void commitCachedStats(int32_t count);
  // A session check with activation: opens a session when the last one timed out.
  void startNewSession(bool isRealTime = false);
  // Makes the next check with activation open a new session.
  void stopSession();
  // The user row's uid.
  std::string getTallyUDID();

  using Key = std::optional<std::string>;

  void trackPageViewBegin(const std::optional<std::string>& page, const Key& appkey = {});
  void trackPageViewEnd(const std::optional<std::string>& page, const Key& appkey = {},
                        bool isRealTime = false);
  void trackDirectPageViewBegin(const std::optional<std::string>& page, const Key& appkey = {});
  void trackDirectPageViewEnd(const std::optional<std::string>& page, const Key& appkey = {},
                              bool isRealTime = false);
  void trackException(const std::optional<TallyException>& exception, const Key& appkey = {},
                      bool isRealTime = false);
  void trackError(const std::optional<std::string>& error, const Key& appkey = {},
                  bool isRealTime = false);
  void trackCustomEvent(const std::optional<std::string>& eventId, base::ArrayRef args,
                        const Key& appkey = {}, bool isRealTime = false);
  void trackCustomKeyValueEvent(const std::optional<std::string>& eventId,
                                base::DictionaryRef props, const Key& appkey = {},
                                bool isRealTime = false);
  void trackCustomEventBegin(const std::optional<std::string>& eventId, base::ArrayRef args,
                             const Key& appkey = {});
  void trackCustomEventEnd(const std::optional<std::string>& eventId, base::ArrayRef args,
                           const Key& appkey = {}, bool isRealTime = false);
  void trackCustomKeyValueEventBegin(const std::optional<std::string>& eventId,
                                     base::DictionaryRef props, const Key& appkey = {});
  void trackCustomKeyValueEventEnd(const std::optional<std::string>& eventId,
                                   base::DictionaryRef props, const Key& appkey = {},
                                   bool isRealTime = false);
  void reportKoko(const std::optional<std::string>& koko, const Key& appkey = {},
                  bool isRealTime = false);
  void reportAccount(const std::optional<std::string>& account, uint32_t type,
                     const std::optional<std::string>& ext, const Key& appkey = {},
                     bool isRealTime = false);
  void reportAppMonitorStat(std::shared_ptr<TallyAppMonitorStat> stat, const Key& appkey = {},
                            bool isRealTime = false);
  void trackGameUser(const std::optional<std::string>& uid, const std::optional<std::string>& world,
                     const std::optional<std::string>& level, const Key& appkey = {},
                     bool isRealTime = false);

  // Lifecycle handlers (registered for the application's notifications at start).
  void onWillApplicationResignActive();
  void onWillApplicationEnterBackground();
  void onDidApplicationBecomeActive();
  void onWillApplicationEnterForeground();
  void onWillApplicationWillTerminate();

  // The session check: opens a new session after a time-out (with `activation`), after local
  // midnight or when none is open; answers the current session id.
  uint32_t touchSession(bool activation, const Key& appkey = {}, bool isRealTime = false);
  // A new session id (reseeding the C generator with the second); resets the per-session count
  // and moves the day's end to the next local midnight.
  uint32_t newSessionId();

  uint32_t currentSessionId() const;
  std::optional<std::string> currentPage() const;
  // The report pipeline's entry.
  void commitEvent(std::shared_ptr<TallyEvent> event);

 private:
  bool trackingAllowed();
  // Stamps `event` with the session (a check without activation), the key and the flag, then
  // commits it.
  void commitStamped(std::shared_ptr<TallyEvent> event, const Key& appkey, bool isRealTime);
  void reportEvent(std::shared_ptr<TallyEvent> event);
  void applyReportStrategy(const std::shared_ptr<TallyEvent>& event);
  void sendNow(const std::shared_ptr<TallyEvent>& event);
  void reportAdditionEvent(bool forced, const Key& appkey, bool isRealTime);
  void reportAccountEvent(const Key& appkey, bool isRealTime);
  void openSession(uint32_t id, const Key& appkey, bool isRealTime);
  void initInstance();
  // Starts timing the custom event under `key`.
  void beginTiming(const std::string& key, const std::string& eventId);
  // Ends the timing under `key` and commits the custom event that `fill` completes.
  void endTiming(const std::string& key, const std::string& eventId,
                 const std::function<void(TallyCustomEvent&)>& fill, const Key& appkey,
                 bool isRealTime);
  static std::string timingKey(const std::string& eventId, const base::ArrayRef& args);
  static std::string timingKey(const std::string& eventId, const base::DictionaryRef& props);

  Parts parts_;
  std::mutex instanceMutex_;  // serialises the creation of the instance part
  std::atomic<bool> started_{false};
  std::vector<platform::ObserverToken> observers_;  // guarded by instanceMutex_

  mutable std::mutex sessionMutex_;  // guards the session variables and the two pages below
  uint32_t currentSessionId_ = 0;
  // The last session check, on the boot clock (time asleep counts toward the time-out); none
  // opens a new session at the next check with activation.
  std::optional<platform::BootTime> lastActiveTime_;
  // The local day of the current session, in Unix seconds: a check outside it, because midnight
  // passed or the clock was set to another day, opens a new session.
  int64_t dayStartTime_ = 0;
  int64_t dayEndTime_ = 0;
  std::optional<std::string> currentPage_;
  std::optional<std::string> lastPage_;
  std::atomic<uint32_t> sessionReportCount_{0};
  std::atomic<bool> additionReported_{false};

  // The last send stamp of report strategy 5 this run wrote: its date (as stored in the user
  // defaults) and its boot time, from which the send period is measured, time asleep included.
  // Analysis queue only.
  struct SendStamp {
    int64_t date = 0;
    platform::BootTime time;
  };
  std::optional<SendStamp> sendStamp_;

  TallyTimings pageTimings_;
  TallyTimings eventTimings_;
  TallyPendingEvents pending_;  // the events committed before the start
};

}  // namespace portico::sdk::stats
