#pragma once

#include <chrono>
#include <cstddef>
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
// shExpMatch, weekdayRange, dateRange, timeRange; alert writes to the log), under a time limit
// that includes its name look-ups and a heap limit. Thread-safe (every call has its own
// interpreter).
class PACEvaluator {
 public:
  // The one place both limits are set.
  struct Limits {
    std::chrono::milliseconds time{2000};
    size_t heapBytes = 16 * 1024 * 1024;
  };

  // Runs `script`, then FindProxyForURL(url, host) for `url`, and parses the answer. Fails when
  // the script does not compile, throws, answers something other than a string, or passes a
  // limit.
  static base::Result<std::vector<ProxyEntry>> proxiesForURL(std::string_view script,
                                                             const URL& url, Limits limits);
  // The same within the default limits (2 s, 16 MB).
  static base::Result<std::vector<ProxyEntry>> proxiesForURL(std::string_view script,
                                                             const URL& url);

  // The URL as a script sees it: the whole URL without user info for http, but only
  // "https://host:port/" for https (no path, query or user info), so tokens in those never
  // reach the script or, through dnsResolve, the network.
  static std::string scriptURL(const URL& url);
};

}  // namespace portico::platform::net
