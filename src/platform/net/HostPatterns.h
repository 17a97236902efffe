#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace portico::platform::net {

// A host allow-list: host patterns such as "*.site.test", "site.*", "host.site.test" or "*",
// each turned once into a regular expression. A leading "*." also matches the bare domain, a
// trailing ".*" stands for a common top-level domain (a generic one or any two letters), dots are
// literal and any other "*" matches any run of characters. A host is allowed when one expression
// matches it whole; hosts and patterns compare without regard to letter case.
//
// Pure and self-contained (the standard library only): the same code decides in the application
// and in the web process's page extension. Immutable after construction: the const members are
// thread-safe.
class HostPatterns {
 public:
  // The patterns in order. A pattern exactly "*" allows every host, and the patterns after it are
  // not looked at.
  explicit HostPatterns(const std::vector<std::string>& patterns);

  // True when one pattern is exactly "*".
  bool allowAll() const { return allowAll_; }
  // One expression per pattern looked at (those before a "*"), in order.
  const std::vector<std::string>& expressions() const { return expressions_; }
  // The patterns whose expression the expression engine cannot take; they match nothing.
  const std::vector<std::string>& invalidPatterns() const { return invalidPatterns_; }

  // True when `host` is allowed. An empty host, and one longer than a DNS name (255 characters),
  // is refused unless every host is allowed.
  bool allowsHost(std::string_view host) const;

  // True for the schemes an allow-list governs: "http", "https", "ftp" and "ftps", in any letter
  // case. Requests of other schemes are not looked at.
  static bool governsScheme(std::string_view scheme);

 private:
  std::vector<std::string> expressions_;
  std::vector<std::regex> compiled_;
  std::vector<std::string> invalidPatterns_;
  bool allowAll_ = false;
};

}  // namespace portico::platform::net
