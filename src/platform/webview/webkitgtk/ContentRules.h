#pragma once

#include <string>
#include <vector>

namespace portico::platform {

// The hosts the pages of a web view may reach over http, https, ftp and ftps. Host patterns
// follow the container's whitelist: "host.site.test" is that host, "*.site.test" is site.test and
// every host below it, "site.*" is site under a common top-level domain (a generic one or any two
// letters), and any other "*" matches any run of host characters. Letter case does not matter.
struct HostAllowList {
  // Every host is allowed: no request is blocked.
  bool allowAll = false;
  // The host patterns, in order.
  std::vector<std::string> patterns;
};

// The WebKit content-rule list (JSON text) that blocks every request of the governed schemes,
// then lets through the requests whose host matches one of the patterns. WebKit's rule
// expressions have no alternation, so each alternative becomes a rule of its own. Regular
// expression characters in patterns are taken literally. Empty when nothing is to be blocked
// (every host is allowed, or a pattern is exactly "*"). Thread-safe.
std::string contentRulesForHosts(const HostAllowList& allowList);

// The URL filters (WebKit rule expressions, matched against the whole URL without regard to
// case) that let a request through for one host pattern; empty for an empty pattern. Exposed for
// tests. Thread-safe.
std::vector<std::string> urlFiltersForHostPattern(const std::string& pattern);

}  // namespace portico::platform
