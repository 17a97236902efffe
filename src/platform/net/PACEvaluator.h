#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/URL.h"

namespace portico::platform::net {

// The domain of a PAC script's evaluation errors.
inline constexpr const char* kPACEvaluatorErrorDomain = "PACEvaluatorErrorDomain";

// Runs proxy auto-configuration scripts. A script is downloaded code, so it runs sandboxed: on
// an interpreter of its own with only the standard PAC helpers (isPlainHostName, dnsDomainIs,
// localHostOrDomainIs, isResolvable, isInNet, dnsResolve, myIpAddress, dnsDomainLevels,
// shExpMatch, weekdayRange, dateRange, timeRange; alert writes to the log, at most
// kPACAlertLogLimit bytes per evaluation), under a time limit that includes its name look-ups
// and a heap limit.
//
// Each evaluation runs in a process of its own, the portico-pac program started for it (never a
// fork of the caller, whose other threads may hold locks) and killed at the time limit, so no
// script (a regular expression that backtracks for hours included) keeps the caller waiting
// longer than the limit or leaves work running behind it. That process only interprets: it asks
// the calling thread for name look-ups and hands it the lines to log. An evaluation fails when
// the program cannot be found or started. Thread-safe (every call has its own interpreter and
// process).
class PACEvaluator {
 public:
  // The one place both limits are set.
  struct Limits {
    std::chrono::milliseconds time{2000};
    size_t heapBytes = 16 * 1024 * 1024;
  };

  // What the date and time helpers (weekdayRange, dateRange, timeRange) take as the present.
  struct Clock {
    // The present; the system clock when empty.
    std::optional<std::chrono::system_clock::time_point> now;
    // Local time minus GMT; the system time zone's offset at `now` when empty.
    std::optional<std::chrono::seconds> utcOffset;
  };

  // Runs `script`, then FindProxyForURL(url, host) for `url`, and parses the answer. Fails when
  // the script does not compile, throws, answers something other than a string, or passes a
  // limit; it returns by the time limit whatever the script does.
  static base::Result<std::vector<ProxyEntry>> proxiesForURL(std::string_view script,
                                                             const URL& url, Limits limits,
                                                             const Clock& clock);
  // The same on the system clock.
  static base::Result<std::vector<ProxyEntry>> proxiesForURL(std::string_view script,
                                                             const URL& url, Limits limits);
  // The same within the default limits (2 s, 16 MB).
  static base::Result<std::vector<ProxyEntry>> proxiesForURL(std::string_view script,
                                                             const URL& url);

  // The URL as a script sees it, written as it was given (no default port added): the whole
  // URL without user info and fragment for http, but only "https://host[:port]/" for https (no
  // path, query or user info), so tokens in those never reach the script or, through
  // dnsResolve, the network.
  static std::string scriptURL(const URL& url);
};

// The bytes of alert output one evaluation may write to the log; what passes it is dropped,
// with one line saying so.
inline constexpr size_t kPACAlertLogLimit = 8192;

}  // namespace portico::platform::net
