#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"

namespace portico::platform::net {

// One HTTP cookie. A domain cookie (one set with a Domain attribute) has a domain beginning with
// '.' (".example.test") and is sent to that domain and every host below it; a host-only cookie
// has the bare host as its domain and is sent only to that host. Value type; thread-safe like an
// int.
struct HTTPCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  // Empty for a session cookie (one that lives until the process ends).
  std::optional<base::Date> expiresDate;
  bool isSecure = false;
  bool isHTTPOnly = false;

  bool isSessionOnly() const { return !expiresDate.has_value(); }
  // True for a host-only cookie.
  bool isHostOnly() const { return !domain.starts_with("."); }

  // Parses one Set-Cookie value received from `url` at time `now` (RFC 6265 §5.2, §5.3): the
  // name=value pair and the Expires, Max-Age (which wins over Expires), Domain, Path, Secure and
  // HttpOnly attributes. Empty when the cookie must be ignored: no '=' or an empty name, a host
  // that is not a URL of http(s), or a Domain the host does not belong to (another site, or a bare
  // top-level name such as "test"). A cookie that is already expired is returned (it deletes a
  // stored one).
  static std::optional<HTTPCookie> parseSetCookie(std::string_view setCookie, const URL& url,
                                                  base::Date now);

  // The cookies of every Set-Cookie field in `headers` for a response from `url`; a field that
  // joins several cookies with ", " is split again. Ignored cookies are left out.
  static std::vector<HTTPCookie> cookiesWithResponseHeaderFields(const HTTPHeaderFields& headers,
                                                                 const URL& url, base::Date now);

  // The request field for `cookies`: {"Cookie": "a=1; b=2"} in list order; no field when the list
  // is empty.
  static HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies);

  // True when this cookie is to be sent to `url` (domain, path and Secure rules; not expiry).
  bool matchesURL(const URL& url) const;
  bool isExpired(base::Date now) const { return expiresDate && *expiresDate <= now; }

  friend bool operator==(const HTTPCookie&, const HTTPCookie&) = default;
};

// Which cookies a CookieStorage accepts from responses. The numbers are the platform's.
enum class HTTPCookieAcceptPolicy : int {
  kAlways = 0,
  kNever = 1,
  // Only cookies whose domain the main document's host belongs to (any cookie when the request
  // names no main document).
  kOnlyFromMainDocumentDomain = 2,
};

// The process's shared cookie jar (platform::current().cookieStorage), used by the URL loader
// and the HTTP engine. Cookies live in memory for the life of the process. Cookies are keyed by
// domain, path and name; storing a cookie with the key of a stored one replaces it, and storing
// an expired one deletes it. Thread-safe.
class CookieStorage {
 public:
  // `now` gives the current time for expiry (the system clock when empty).
  explicit CookieStorage(std::function<base::Date()> now = {});

  HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
  void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

  // Every unexpired cookie, in the order they were first stored.
  std::vector<HTTPCookie> cookies() const;
  // The unexpired cookies to send to `url`: those with longer paths first, then in the order they
  // were first stored (RFC 6265 §5.4).
  std::vector<HTTPCookie> cookiesForURL(const URL& url) const;
  // The "Cookie" request value for `url` ("a=1; b=2"); empty when no cookie matches.
  std::string cookieHeaderForURL(const URL& url) const;

  // Stores `cookie` unconditionally (replacing one with the same domain, path and name).
  void setCookie(const HTTPCookie& cookie);
  // Stores `cookies` received from `url` when the accept policy allows it; `mainDocumentURL`
  // may be empty.
  void setCookies(const std::vector<HTTPCookie>& cookies, const URL& url,
                  const URL& mainDocumentURL);
  // Parses the Set-Cookie fields of a response from `url` and stores the cookies as setCookies()
  // does. Returns the parsed cookies (also when the policy refused them).
  std::vector<HTTPCookie> setCookiesFromResponseHeaders(const HTTPHeaderFields& headers,
                                                        const URL& url,
                                                        const URL& mainDocumentURL = URL());
  // Removes the stored cookie with the domain, path and name of `cookie`, if any.
  void deleteCookie(const HTTPCookie& cookie);
  void deleteAllCookies();

  // The time the storage works with.
  base::Date now() const;

 private:
  void storeLocked(const HTTPCookie& cookie, base::Date now);

  std::function<base::Date()> now_;
  mutable std::mutex mutex_;  // guards policy_ and cookies_
  HTTPCookieAcceptPolicy policy_ = HTTPCookieAcceptPolicy::kAlways;
  mutable std::vector<HTTPCookie> cookies_;
};

// True when `host` domain-matches `domain` (RFC 6265 §5.1.3): equal, or `host` ends with "." +
// `domain` and is not an IP address. Both compared without regard to ASCII case. Thread-safe.
bool domainMatches(std::string_view host, std::string_view domain);

}  // namespace portico::platform::net
