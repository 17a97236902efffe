#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::sdk::stats {

class TallyDataConfigHolder;

// The statistics SDK's built-in addresses and keys, read from the bundle's Info.plist dictionary
// "PorticoRegistrations" ("StatisticsReportURL", "StatisticsReportKey"); a missing file or key
// keeps the default.
struct TallyRegistrations {
  // The report endpoint used while `statReportURL` is not set.
  std::string reportURL = "http://127.0.0.1:9002/mstat/report";
  // The RC4 key of report bodies and replies. Secret: never logged.
  std::string reportKey = "7e41c0b9d25a8f36e1940bd7c25f8a13";

  // The settings of a "PorticoRegistrations" dictionary (null: all defaults).
  static TallyRegistrations fromRegistrations(const base::DictionaryRef& registrations);
};

// Every tunable of the statistics SDK in one object. Plain property bag: setters store the value
// without checking it. Each read sees a whole value: numbers are atomic and texts are copied
// under a lock, so every queue of the SDK may read while the facade or the online configuration
// writes. Thread-safe.
class TallyConfig {
 public:
  explicit TallyConfig(TallyRegistrations registrations = {});
  TallyConfig(const TallyConfig&) = delete;
  TallyConfig& operator=(const TallyConfig&) = delete;

  const TallyRegistrations& registrations() const { return registrations_; }
  // The report key (`registrations().reportKey`).
  const std::string& reportKey() const { return registrations_.reportKey; }

#define PORTICO_TALLY_SCALAR(type, name, setter, initial) \
 public:                                                  \
  type name() const { return name##_.load(); }            \
  void setter(type v) { name##_.store(v); }               \
                                                          \
 private:                                                 \
  std::atomic<type> name##_{initial};

#define PORTICO_TALLY_TEXT(name, setter)      \
 public:                                      \
  std::optional<std::string> name() const {   \
    std::lock_guard lock(textMutex_);         \
    return name##_;                           \
  }                                           \
  void setter(std::optional<std::string> v) { \
    std::lock_guard lock(textMutex_);         \
    name##_ = std::move(v);                   \
  }                                           \
                                              \
 private:                                     \
  std::optional<std::string> name##_;

  // Turns on the SDK's debug log lines.
  PORTICO_TALLY_SCALAR(bool, debugEnable, setDebugEnable, false)
  // Idle seconds after which the next activation opens a new session.
  PORTICO_TALLY_SCALAR(uint32_t, sessionTimeoutSecs, setSessionTimeoutSecs, 30)
  // How events leave the device, 1 to 7 (Tally.h).
  PORTICO_TALLY_SCALAR(int32_t, reportStrategy, setReportStrategy, 3)
  // The application key, or several joined by "|".
  PORTICO_TALLY_TEXT(appkey, setAppkey)
  PORTICO_TALLY_TEXT(channel, setChannel)
  PORTICO_TALLY_SCALAR(uint32_t, maxStoreEventCount, setMaxStoreEventCount, 1024)
  PORTICO_TALLY_SCALAR(uint32_t, maxLoadEventCount, setMaxLoadEventCount, 30)
  PORTICO_TALLY_SCALAR(uint32_t, minBatchReportCount, setMinBatchReportCount, 30)
  PORTICO_TALLY_SCALAR(uint32_t, maxSendRetryCount, setMaxSendRetryCount, 10)
  PORTICO_TALLY_SCALAR(uint32_t, sendPeriodMinutes, setSendPeriodMinutes, 1440)
  PORTICO_TALLY_SCALAR(uint32_t, maxParallelTimingEvents, setMaxParallelTimingEvents, 1024)
  PORTICO_TALLY_SCALAR(bool, smartReporting, setSmartReporting, true)
  // Read once at start; changes nothing (no exception handler is installed).
  PORTICO_TALLY_SCALAR(bool, autoExceptionCaught, setAutoExceptionCaught, true)
  // Longest event text (characters) accepted for storing and sending; error events are exempt.
  PORTICO_TALLY_SCALAR(uint32_t, maxReportEventLength, setMaxReportEventLength, 4096)
  PORTICO_TALLY_TEXT(koko, setKoko)
  PORTICO_TALLY_TEXT(account, setAccount)
  PORTICO_TALLY_SCALAR(int8_t, accountType, setAccountType, 0)
  PORTICO_TALLY_TEXT(accountExt, setAccountExt)
  // The master switch; once off it stays off for the process.
  PORTICO_TALLY_SCALAR(bool, statEnable, setStatEnable, true)
  PORTICO_TALLY_TEXT(customerUserID, setCustomerUserID)
  PORTICO_TALLY_TEXT(customerAppVersion, setCustomerAppVersion)
  PORTICO_TALLY_TEXT(ifa, setIfa)
  PORTICO_TALLY_TEXT(pushDeviceToken, setPushDeviceToken)
  // The report endpoint; empty selects `registrations().reportURL`.
  PORTICO_TALLY_TEXT(statReportURL, setStatReportURL)
  // Most events reported per session; 0 or less means no limit.
  PORTICO_TALLY_SCALAR(int32_t, maxSessionStatReportCount, setMaxSessionStatReportCount, -1)
  PORTICO_TALLY_TEXT(op, setOp)
  PORTICO_TALLY_TEXT(cn, setCn)
  PORTICO_TALLY_TEXT(sp, setSp)

#undef PORTICO_TALLY_SCALAR
#undef PORTICO_TALLY_TEXT

 public:
  // The value the online application configuration `holder` holds for `key` as text, or
  // `defaultValue`.
  std::optional<std::string> getCustomProperty(const TallyDataConfigHolder& holder,
                                               std::string_view key,
                                               std::optional<std::string> defaultValue) const;

 private:
  mutable std::mutex textMutex_;  // guards every text property
  TallyRegistrations registrations_;
};

// Writes `format` to the log when the settings' `debugEnable` is on.
void tallyDebug(const TallyConfig& config, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace portico::sdk::stats
