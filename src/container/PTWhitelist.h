#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "platform/net/HostPatterns.h"
#include "platform/net/URL.h"

namespace portico::container {

// The host whitelist of the settings file's "ExternalHosts": host patterns such as
// "*.site.test", "site.*", "host.site.test" or "*" turned once into regular expressions. It tells
// whether a URL scheme is governed by the whitelist (http, https, ftp, ftps in any letter case)
// and whether a URL's host is allowed (a full match against one of the expressions; hosts and
// patterns compare in lower case). The matching itself is platform::net::HostPatterns, which the
// web view's page extension uses too. Immutable after construction: the const members are
// thread-safe, as the URL-loading hook asks from loader threads.
class PTWhitelist {
 public:
  // Keeps `patterns` (texts; other entries are ignored) and expands them. A null array leaves the
  // whitelist uninitialised: every governed URL is refused.
  explicit PTWhitelist(base::ArrayRef patterns);

  // The patterns as given; null when none were.
  const base::ArrayRef& whitelist() const { return whitelist_; }
  // One expression per pattern before any "*"; empty when the whitelist is uninitialised.
  std::optional<std::vector<std::string>> expandedWhitelist() const {
    if (!patterns_) return std::nullopt;
    return patterns_->expressions();
  }
  // True when one pattern is exactly "*": every host is allowed.
  bool allowAll() const { return patterns_ && patterns_->allowAll(); }

  // True for the schemes the whitelist governs: "http", "https", "ftp" and "ftps", ignoring case.
  static bool schemeIsAllowed(std::string_view scheme);
  // True when the URL's host is allowed. A URL without a host is refused unless all hosts are
  // allowed, and so is a host longer than a DNS name (255 characters). Scheme, port, path and
  // query take no part. A refusal is logged.
  bool URLIsAllowed(const platform::net::URL& url) const;
  // True when `host` (as a URL gives it, without the brackets of an IPv6 literal) is allowed, as
  // URLIsAllowed() tells it for a URL of that host; false while the whitelist is uninitialised.
  // Logs nothing: for a caller that judges more than the host.
  bool allowsHost(std::string_view host) const { return patterns_ && patterns_->allowsHost(host); }
  // "ERROR whitelist rejection: url='<absolute URL>'".
  static std::string errorStringForURL(const platform::net::URL& url);
  // Logs the refusal of `absoluteURL` as URLIsAllowed does (while logging is on). The rejection
  // lines of every source are bounded together, as the log bounds the copies of one message (a
  // count line stands for the rest). Any thread.
  static void logRejection(std::string_view absoluteURL);

 private:
  void processWhitelist();

  base::ArrayRef whitelist_;
  std::optional<platform::net::HostPatterns> patterns_;
};

}  // namespace portico::container
