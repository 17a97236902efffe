#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "sdk/stats/TallyUser.h"

namespace portico::platform {
class Clock;
namespace net {
class ReachabilityProvider;
}
}  // namespace portico::platform

namespace portico::sdk::stats {

class TallyConfig;
class TallyDataConfigHolder;
class TallyHelper;

// The event index shared by every event of the process (starts at 1). Thread-safe.
class TallyEventIndex {
 public:
  // Advances the index by one and answers the new value, in one atomic step.
  int64_t advance() { return index_.fetch_add(1) + 1; }
  int64_t current() const { return index_.load(); }

 private:
  std::atomic<int64_t> index_{1};
};

// What events read while they write themselves: the settings, the helper (environment, user,
// Wi-Fi, JSON), the online configuration, the network and the event index. All outlive it.
struct TallyEventSources {
  const TallyConfig& config;
  TallyHelper& helper;
  const TallyDataConfigHolder& holder;
  platform::net::ReachabilityProvider& reachability;
  TallyEventIndex& index;
};

// One fact the SDK reports. The facade builds and fills it; the event turns itself into one flat
// JSON object (common keys, then its type's keys). Thread rule: filled on one thread, then handed
// over; encoding may happen on any one queue at a time.
class TallyEvent {
 public:
  // `ts` = the clock's current second.
  explicit TallyEvent(const platform::Clock& clock);
  virtual ~TallyEvent() = default;

  // The type number: 0 here, each subclass its own.
  virtual int32_t getType() const { return 0; }
  // Adds the type's own keys to `dict` (the base adds none).
  virtual void encode(const TallyEventSources& sources, base::Dictionary& dict);

  // The event's JSON text; the event index is first advanced by one when `advanceIndex` (the
  // log and the direct send do so; the store does not). The empty text when the object cannot be
  // written as JSON.
  std::string toJsonString(const TallyEventSources& sources, bool advanceIndex = true);

  uint32_t sid = 0;
  uint32_t ts = 0;
  std::optional<std::string> appkey;  // empty: the settings' key
  bool isRealTime = false;            // not encoded
};

// Type 1: a page view.
class TallyPageView : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 1; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
  uint32_t duration = 0;
  std::optional<std::string> page;
  std::optional<std::string> refer;
};

// Type 2: the session environment, at the start of each session.
class TallySessionEnv : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 2; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
};

// Type 3: an error text (attr 0) or an exception (attr 1).
class TallyErrorEvent : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 3; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
  std::optional<std::string> error;
  uint32_t attr = 0;
  std::optional<std::string> availableMemory;
  std::optional<std::string> freeDiskSpace;
  std::optional<std::string> processName;
};

// Type 1000: a custom event with arguments or key-value properties.
class TallyCustomEvent : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 1000; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
  std::optional<std::string> eventID;
  base::ArrayRef args;
  base::DictionaryRef kvs;
  uint32_t duration = 0;
};

// Type 1001: the Koko number of the settings.
class TallyAdditionEvent : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 1001; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
};

// Type 1001 as well: the account of the settings.
class TallyAccountEvent : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 1001; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
};

// Type 1002: one monitored interface call.
class TallyMonitorStatEvent : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 1002; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
  std::shared_ptr<TallyAppMonitorStat> stat;
};

// Type 1003: a game user.
class TallyGameUserEvent : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 1003; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
  std::optional<std::string> uid;
  std::optional<std::string> world;
  std::optional<std::string> level;
};

// Type 1004: a speed test (nothing builds one).
class TallyTestSpeedEvent : public TallyEvent {
 public:
  using TallyEvent::TallyEvent;
  int32_t getType() const override { return 1004; }
  void encode(const TallyEventSources& sources, base::Dictionary& dict) override;
  std::optional<std::string> sp;
  std::optional<std::string> op;
  std::optional<std::string> cn;
};

// The error text cut to its first `maxLines` lines.
std::string firstLines(const std::string& text, size_t maxLines);

}  // namespace portico::sdk::stats
