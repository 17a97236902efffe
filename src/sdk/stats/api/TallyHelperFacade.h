#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::sdk::stats {

// The statistics SDK's contract with the rest of the system (its one user is the Parley SDK):
// the facade it calls, and the SDK's well-known names. The application's launcher makes the real
// one (the SDK's TallyContext) and hands it to the SDKs that use it. Header only. Thread-safe (the
// SDK confines its work to its own queues).
class TallyHelperFacade {
 public:
  virtual ~TallyHelperFacade() = default;

  // Starts the statistics with `appkey` (the Parley SDK's "ITLYP" + its application id). A
  // second, different key is kept beside the first, joined by "|". Nothing for an empty key.
  virtual void startWithAppkey(std::string_view appkey) = 0;

  // Reports the custom event `eventId` with `props` (may be null) under `appkey` (empty: the
  // started keys); a real-time event leaves at once when the network allows.
  virtual void trackCustomKeyValueEvent(std::string_view eventId, base::DictionaryRef props,
                                        const std::optional<std::string>& appkey,
                                        bool isRealTime) = 0;

  // True while the statistics settings ask for debug log lines (the Parley SDK logs its own
  // statistics calls then).
  virtual bool debugEnable() const = 0;
};

// The event the Parley SDK reports when the application goes to the background.
inline constexpr const char* kParleyBackgroundEvent = "onBackground_PY";
// The prefix of the Parley SDK's statistics key (followed by the Parley application id).
inline constexpr const char* kParleyStatisticsKeyPrefix = "ITLYP";

}  // namespace portico::sdk::stats
