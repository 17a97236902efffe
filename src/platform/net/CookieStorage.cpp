/*
 * Turns Set-Cookie headers into cookies, keeps them in memory, and picks the ones that go back
 * with a request. A response passes through parseSetCookie, the policy and scheme checks of
 * setCookies, then storeLocked and evictLocked; a request goes through cookiesForURL, which looks
 * up candidateDomains and asks matchesURL. The cookies sit in domains_ by domain, path and name,
 * while sites_ indexes the same cookies by site and sequence; both are guarded by mutex_ and must
 * change together. Observers are told after a change, with observersMutex_ taken before mutex_ is
 * released, so that news goes out in the order of the changes.
 */
#include "platform/net/CookieStorage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/Number.h"
#include "base/Text.h"
#include "platform/net/psl/PublicSuffixList.h"

namespace portico::platform::net {
namespace {

using base::text::equalsIgnoringCase;
using base::text::toLower;

// The host is copied because inet_pton needs a terminated string. The 16 bytes hold an IPv6
// address, the larger of the two kinds tried.
bool isIPAddress(std::string_view host) {
  std::string h(host);
  unsigned char buffer[16];
  return inet_pton(AF_INET, h.c_str(), buffer) == 1 || inet_pton(AF_INET6, h.c_str(), buffer) == 1;
}

// The cookie-date algorithm of RFC 6265 §5.1.1. Empty when the text is not a date.
std::optional<base::Date> parseCookieDate(std::string_view text) {
  // The colon (0x3A) falls between two of the ranges, so "10:18:14" stays one token, while '-' is
  // a delimiter and "09-Jun-2021" gives three.
  auto isDelimiter = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) ||
           (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
  };
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  // Each part is filled once, by the first token that fits it, whatever the order of the tokens.
  // In "Wed, 09 Jun 2021 10:18:14 GMT", "Wed" and "GMT" fit nothing and are passed over.
  std::optional<int> hour, minute, second, day, month, year;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isDelimiter(text[i])) ++i;
    std::string_view token = text.substr(start, i - start);
    // Delimiters at the end of the text leave an empty last token.
    if (token.empty()) continue;
    auto leadingNumber = [](std::string_view t, size_t minDigits, size_t maxDigits,
                            size_t* used) -> std::optional<int> {
      size_t n = 0;
      int value = 0;
      // Reads one digit more than allowed, so that a longer run is refused and not cut short:
      // "2021" is no day 20 and is left for the year. The limit also keeps the value far from
      // overflowing an int.
      while (n < t.size() && n < maxDigits + 1 && std::isdigit(static_cast<unsigned char>(t[n]))) {
        value = value * 10 + (t[n] - '0');
        ++n;
      }
      if (n < minDigits || n > maxDigits) return std::nullopt;
      *used = n;
      return value;
    };
    // The time is tried before the day, because the day test would accept the leading 10 of
    // "10:18:14".
    if (!hour) {
      // hh:mm:ss
      size_t a = 0, b = 0, c = 0;
      auto h = leadingNumber(token, 1, 2, &a);
      if (h && a < token.size() && token[a] == ':') {
        auto m = leadingNumber(token.substr(a + 1), 1, 2, &b);
        // The offsets skip the digits read and the colons: in "10:18:14" a and b are 2, so the
        // second colon is at 5 and the seconds start at 6.
        if (m && a + 1 + b < token.size() && token[a + 1 + b] == ':') {
          auto s = leadingNumber(token.substr(a + 2 + b), 1, 2, &c);
          if (s) {
            hour = h, minute = m, second = s;
            continue;
          }
        }
      }
    }
    size_t used = 0;
    if (!day) {
      if (auto d = leadingNumber(token, 1, 2, &used)) {
        day = d;
        continue;
      }
    }
    // Only the first three letters count, in either case, so "Jun" and "June" both give 6.
    if (!month && token.size() >= 3) {
      const std::string prefix = toLower(token.substr(0, 3));
      bool found = false;
      for (int m = 0; m < 12; ++m) {
        if (prefix == kMonths[m]) {
          month = m + 1;
          found = true;
        }
      }
      if (found) continue;
    }
    if (!year) {
      if (auto y = leadingNumber(token, 2, 4, &used)) year = y;
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  // Years of two digits fall between 1970 and 2069: 94 becomes 1994 and 21 becomes 2021. Other
  // years stay as they are, and those before 1601 are refused below.
  if (*year >= 70 && *year <= 99) *year += 1900;
  if (*year >= 0 && *year <= 69) *year += 2000;
  if (*day < 1 || *day > 31 || *year < 1601 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  // A tm counts years from 1900 and months from 0, so June 2021 is stored as 121 and 5.
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC; mktime would shift the expiry by the local time zone.
  return base::Date{static_cast<double>(timegm(&tm))};
}

// RFC 6265 §5.1.4.
std::string defaultPath(const URL& url) {
  // The path up to its last slash, without that slash: "/a/b" and "/a/" give "/a", and "/a" gives
  // "/".
  const std::string& path = url.percentEncodedPath();
  if (path.empty() || path[0] != '/') return "/";
  const size_t last = path.rfind('/');
  if (last == 0) return "/";
  return path.substr(0, last);
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // A prefix counts only where a path segment ends: "/docs" matches "/docs/x" but not "/docsy".
  // The index is in range because the request path starts with the cookie path without being equal
  // to it, and so is longer.
  return cookiePath.ends_with("/") || requestPath[cookiePath.size()] == '/';
}

// Splits a value that joins several Set-Cookie lines with ", " into those lines. Only a ", "
// followed by a name and '=' joins two lines (a comma without a space is no joint: no joiner
// writes one, while values such as "YWJj,ZGVm==" hold one), and not the comma of an Expires date
// ("Expires=Wed, 09 Jun 2021 ...").
std::vector<std::string_view> splitJoinedSetCookie(std::string_view joined) {
  // The lines returned are views into the joined text, which has to outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t attributeStart = 0;  // where the current pair or attribute begins
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == ';') {
      attributeStart = i + 1;
      continue;
    }
    if (joined[i] != ',' || i + 1 >= joined.size() || joined[i + 1] != ' ') continue;
    const std::string_view attribute = joined.substr(attributeStart, i - attributeStart);
    const size_t eq = attribute.find('=');
    // In "a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT, b=2" the first comma follows only letters
    // after "Expires=", so it belongs to the date. At the second comma the attribute already holds
    // digits, so the test lets it through as a possible joint.
    if (eq != std::string_view::npos &&
        equalsIgnoringCase(base::text::trim(attribute.substr(0, eq), base::text::kSpaceAndTab),
                           "Expires")) {
      const std::string_view date =
          base::text::trim(attribute.substr(eq + 1), base::text::kSpaceAndTab);
      const bool dayName = !date.empty() && std::all_of(date.begin(), date.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
      });
      if (dayName) continue;
    }
    const std::string_view after = joined.substr(i + 2);
    const size_t nameEnd = after.find_first_of("=;, \t");
    // The text after the comma must begin with a name that runs straight into '='. In "a=1, 2;
    // Path=/" the name would end at ';', so the comma stays part of the value.
    if (nameEnd == 0 || nameEnd == std::string_view::npos || after[nameEnd] != '=') continue;
    lines.push_back(joined.substr(start, i - start));
    start = attributeStart = i + 2;
  }
  // The last line has no joint after it. Text without any joint comes back whole, so the result
  // holds at least one line.
  lines.push_back(joined.substr(start));
  return lines;
}

// The site a cookie domain belongs to: its registrable domain, or the domain itself for an IP
// address or a name that has none (a public suffix such as "localhost").
std::string siteOf(std::string_view cookieDomain) {
  // Host-only cookies and those with a leading dot must give the same site, or the entries that
  // storeLocked files in sites_ would not be found again by eraseLocked.
  if (cookieDomain.starts_with(".")) cookieDomain.remove_prefix(1);
  std::string domain = toLower(cookieDomain);
  // The numbers of an IP address are not domain labels, so the suffix list is not asked about
  // them.
  if (isIPAddress(domain)) return domain;
  std::string registrable = psl::registrableDomain(domain);
  return registrable.empty() ? domain : registrable;
}

// True for a byte that may not appear in a cookie's name or value: the control characters
// other than horizontal tab.
bool isForbiddenControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != 0x09) || u == 0x7F;
}

bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// True when the host is the domain or a name below it, in any letter case. The domain is given
// without a leading dot.
bool domainMatches(std::string_view host, std::string_view domain) {
  if (equalsIgnoringCase(host, domain)) return true;
  // The shortest name below a domain adds one character and a dot, so a host must be at least two
  // characters longer. This also keeps the index of the dot test in range.
  if (domain.empty() || host.size() <= domain.size() + 1) return false;
  if (!equalsIgnoringCase(host.substr(host.size() - domain.size()), domain)) return false;
  return host[host.size() - domain.size() - 1] == '.' && !isIPAddress(host);
}

// Reads one Set-Cookie line as an answer from the given URL. Returns nothing when the cookie must
// be refused as a whole; an unknown attribute or a malformed date or Max-Age is passed over and
// the cookie kept.
std::optional<HTTPCookie> HTTPCookie::parseSetCookie(std::string_view setCookie, const URL& url,
                                                     base::Date now) {
  if (!url.hasScheme("http") && !url.hasScheme("https")) return std::nullopt;
  const std::string host = toLower(url.host());
  if (host.empty()) return std::nullopt;

  std::string_view rest = setCookie;
  const size_t semicolon = rest.find(';');
  // Without a semicolon the position is npos, and substr then takes the whole line as the pair.
  std::string_view pair = rest.substr(0, semicolon);
  rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
  // The first '=' ends the name, so a value may hold more of them: "k=YWJj==" gives the value
  // "YWJj==".
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  HTTPCookie cookie;
  cookie.name = std::string(base::text::trim(pair.substr(0, eq), base::text::kSpaceAndTab));
  cookie.value = std::string(base::text::trim(pair.substr(eq + 1), base::text::kSpaceAndTab));
  if (cookie.name.empty()) return std::nullopt;
  if (cookie.name.size() + cookie.value.size() > kMaximumCookieSize) return std::nullopt;
  // Name and value are later written into the Cookie header as they are, where a line break would
  // end the field.
  if (std::any_of(cookie.name.begin(), cookie.name.end(), isForbiddenControl) ||
      std::any_of(cookie.value.begin(), cookie.value.end(), isForbiddenControl)) {
    return std::nullopt;
  }

  // Expires and Max-Age are kept apart until all attributes are read, so that Max-Age wins in
  // whichever order they come. An attribute given twice takes its last usable value.
  std::optional<base::Date> expires, maxAgeExpiry;
  std::optional<std::string> domainAttribute;
  std::optional<std::string> pathAttribute;
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const size_t aeq = attribute.find('=');
    std::string_view name = base::text::trim(attribute.substr(0, aeq), base::text::kSpaceAndTab);
    std::string_view value =
        aeq == std::string_view::npos
            ? std::string_view()
            : base::text::trim(attribute.substr(aeq + 1), base::text::kSpaceAndTab);
    if (equalsIgnoringCase(name, "Expires")) {
      if (auto date = parseCookieDate(value)) expires = date;
    } else if (equalsIgnoringCase(name, "Max-Age")) {
      // A leading '-' or a digit, then digits only; anything else is ignored.
      bool valid = !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) ||
                                      (value[0] == '-' && value.size() > 1));
      for (size_t k = 1; valid && k < value.size(); ++k) {
        valid = std::isdigit(static_cast<unsigned char>(value[k])) != 0;
      }
      if (valid) {
        const double seconds = base::parseReal(value).value_or(0);
        // Zero or a negative number gives the start of 1970, a date long past, which is how a
        // server asks for a cookie to be removed. With now at 1000, "3600" gives 4600.
        maxAgeExpiry = seconds <= 0 ? base::Date{0} : base::Date{now.secondsSince1970 + seconds};
      }
    } else if (equalsIgnoringCase(name, "Domain")) {
      std::string_view d = value;
      // The old form ".example.com" means the same as "example.com"; the dot is put back below for
      // every cookie that reaches subdomains.
      if (d.starts_with(".")) d.remove_prefix(1);
      domainAttribute = toLower(d);
    } else if (equalsIgnoringCase(name, "Path")) {
      pathAttribute = std::string(value);
    } else if (equalsIgnoringCase(name, "Secure")) {
      cookie.isSecure = true;
    } else if (equalsIgnoringCase(name, "HttpOnly")) {
      cookie.isHTTPOnly = true;
    }
  }
  // With neither attribute the date stays empty.
  cookie.expiresDate = maxAgeExpiry ? maxAgeExpiry : expires;

  // An empty Domain counts as none (RFC 6265 §5.2.3).
  if (domainAttribute && domainAttribute->empty()) domainAttribute.reset();
  if (domainAttribute && psl::isPublicSuffix(*domainAttribute)) {
    // A cookie for a public suffix would reach every site under it; one named by the host
    // itself (a host such as "localhost") is kept for that host alone.
    if (*domainAttribute != host) return std::nullopt;
    domainAttribute.reset();
  }
  if (!domainAttribute || (*domainAttribute == host && isIPAddress(host))) {
    // No Domain: sent back to this host only. An IP address has no names below it.
    cookie.domain = host;
  } else {
    // A host may name itself or a domain above it: "a.example.com" can set a cookie for
    // "example.com", but not for "b.example.com".
    if (!domainMatches(host, *domainAttribute)) return std::nullopt;
    // The leading dot marks a cookie that also goes to names below the domain. matchesURL strips
    // it, and candidateDomains builds its lookup keys with it.
    cookie.domain = "." + *domainAttribute;
  }
  // A Path that does not start with '/' is treated as if it were missing.
  cookie.path =
      pathAttribute && pathAttribute->starts_with("/") ? *pathAttribute : defaultPath(url);

  // A Secure cookie comes only from a secure response; the prefixes promise what the cookie's
  // receiver may rely on.
  if (cookie.isSecure && !url.hasScheme("https")) return std::nullopt;
  if (hasPrefixIgnoringCase(cookie.name, "__Secure-") && !cookie.isSecure) return std::nullopt;
  // A missing Path compares unequal to "/", so this prefix needs an explicit "Path=/" even where
  // the default path would be "/" too. The domain has to be settled before this test.
  if (hasPrefixIgnoringCase(cookie.name, "__Host-") &&
      (!cookie.isSecure || !cookie.isHostOnly() || pathAttribute != "/")) {
    return std::nullopt;
  }
  return cookie;
}

// Takes each field as exactly one cookie, so a value that contains ", b=2" stays whole. Lines that
// parseSetCookie refuses are left out, and the others keep their order.
std::vector<HTTPCookie> HTTPCookie::cookiesWithSetCookieLines(const HTTPHeaderFields& headers,
                                                              const URL& url, base::Date now) {
  std::vector<HTTPCookie> cookies;
  for (const std::string& field : headers.values("Set-Cookie")) {
    if (auto cookie = parseSetCookie(field, url, now)) cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

// For headers in which several Set-Cookie lines may have been joined into one field; each field is
// split before it is parsed.
std::vector<HTTPCookie> HTTPCookie::cookiesWithResponseHeaderFields(const HTTPHeaderFields& headers,
                                                                    const URL& url,
                                                                    base::Date now) {
  std::vector<HTTPCookie> cookies;
  for (const std::string& field : headers.values("Set-Cookie")) {
    for (std::string_view line : splitJoinedSetCookie(field)) {
      if (auto cookie = parseSetCookie(line, url, now)) cookies.push_back(std::move(*cookie));
    }
  }
  return cookies;
}

HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(
    const std::vector<HTTPCookie>& cookies) {
  HTTPHeaderFields fields;
  // With no cookies there is no Cookie field at all, rather than an empty one.
  if (cookies.empty()) return fields;
  std::string value;
  for (const auto& cookie : cookies) {
    // Every cookie adds at least its '=', so the text is empty only before the first one.
    if (!value.empty()) value += "; ";
    value += cookie.name + "=" + cookie.value;
  }
  fields.set("Cookie", value);
  return fields;
}

// Checks host, scheme and path, but not expiry, which cookiesForURL tests before it calls this.
bool HTTPCookie::matchesURL(const URL& url) const {
  const std::string host = toLower(url.host());
  if (host.empty()) return false;
  if (isHostOnly()) {
    if (host != toLower(domain)) return false;
  } else if (!domainMatches(host, std::string_view(domain).substr(1))) {
    return false;
  }
  if (isSecure && !url.hasScheme("https")) return false;
  const std::string& path = url.percentEncodedPath();
  // A URL without a path requests "/", so the cookie's path is compared with that.
  return pathMatches(path.empty() ? std::string_view("/") : std::string_view(path), this->path);
}

CookieStorage::CookieStorage(std::function<base::Date()> now) : now_(std::move(now)) {}

CookieStorage::~CookieStorage() = default;

// Uses the clock passed to the constructor, or the system clock when that is empty. The methods
// here call it before they lock mutex_, so a supplied clock does not run under the lock.
base::Date CookieStorage::now() const {
  if (now_) return now_();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return base::Date{std::chrono::duration<double>(since).count()};
}

HTTPCookieAcceptPolicy CookieStorage::cookieAcceptPolicy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

void CookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
  std::unique_lock lock(mutex_);
  // Setting the policy already in force is no change, and observers hear nothing.
  if (policy_ == policy) return;
  policy_ = policy;
  // Taken while mutex_ is still held, as in notify(): two quick policy changes then reach the
  // observers in the order they were made. The order is mutex_ first, then observersMutex_.
  std::lock_guard observersLock(observersMutex_);
  lock.unlock();
  for (const auto& [id, observer] : observers_) {
    if (observer.acceptPolicyChanged) observer.acceptPolicyChanged(policy);
  }
}

// Lists the keys of domains_ under which a cookie for this host may be stored. "a.b.com" gives
// "a.b.com", ".a.b.com", ".b.com" and ".com". The host must be in lower case, as the keys are.
std::vector<std::string> CookieStorage::candidateDomains(const std::string& host) {
  std::vector<std::string> domains{host, "." + host};
  if (isIPAddress(host)) return domains;
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    // A dot at the very end of the host has no name after it and gives no key.
    if (dot + 1 < host.size()) domains.push_back(host.substr(dot));
  }
  return domains;
}

std::vector<HTTPCookie> CookieStorage::cookies() const {
  const base::Date time = now();
  std::vector<const Stored*> live;
  std::lock_guard lock(mutex_);
  // Expired entries are noted by copied keys and erased after the loops, because eraseLocked may
  // remove the very bucket being walked.
  std::vector<std::tuple<std::string, std::string, std::string>> expired;
  for (const auto& [domain, cookies] : domains_) {
    for (const auto& [key, stored] : cookies) {
      if (stored.cookie.isExpired(time)) {
        expired.emplace_back(domain, key.first, key.second);
      } else {
        live.push_back(&stored);
      }
    }
  }
  // The buckets are grouped by domain; the sequence brings back the order in which the cookies
  // were first stored.
  std::sort(live.begin(), live.end(),
            [](const Stored* a, const Stored* b) { return a->sequence < b->sequence; });
  std::vector<HTTPCookie> result;
  result.reserve(live.size());
  // The cookies are copied while the pointers into domains_ still hold, before anything is erased.
  for (const Stored* stored : live) result.push_back(stored->cookie);
  // Every store expires cookies by itself: dropping them here is no news to observers.
  for (const auto& [domain, path, name] : expired) (void)eraseLocked(domain, path, name);
  return result;
}

std::vector<HTTPCookie> CookieStorage::cookiesForURL(const URL& url) const {
  const std::string host = toLower(url.host());
  if (host.empty()) return {};
  const base::Date time = now();
  // Holds copies, so that sorting and trimming can go on after the lock is released.
  std::vector<std::pair<HTTPCookie, uint64_t>> matching;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::tuple<std::string, std::string, std::string>> expired;
    for (const std::string& domain : candidateDomains(host)) {
      auto bucket = domains_.find(domain);
      if (bucket == domains_.end()) continue;
      for (const auto& [key, stored] : bucket->second) {
        if (stored.cookie.isExpired(time)) {
          expired.emplace_back(domain, key.first, key.second);
        } else if (stored.cookie.matchesURL(url)) {
          matching.emplace_back(stored.cookie, stored.sequence);
        }
      }
    }
    // As in cookies(): no news to observers.
    for (const auto& [domain, path, name] : expired) (void)eraseLocked(domain, path, name);
  }
  // Longer paths come first, so "/docs" goes before "/"; equal lengths keep the order of storing.
  std::sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) {
    if (a.first.path.size() != b.first.path.size()) {
      return a.first.path.size() > b.first.path.size();
    }
    return a.second < b.second;
  });
  // A header no server accepts would fail every request to the site; the cookies that come
  // first (the most specific paths, then the oldest) are the ones kept.
  std::vector<HTTPCookie> result;
  size_t length = 0;
  for (auto& [cookie, sequence] : matching) {
    // Counts the "; " before every cookie but the first, and the '='. For "a=1; b=2" that is 3 and
    // then 5, the 8 characters of the header.
    const size_t added = (result.empty() ? 0 : 2) + cookie.name.size() + 1 + cookie.value.size();
    // Goes on after a cookie that does not fit, since a shorter one later may still do so.
    if (length + added > kMaximumCookieHeaderLength) continue;
    length += added;
    result.push_back(std::move(cookie));
  }
  return result;
}

std::string CookieStorage::cookieHeaderForURL(const URL& url) const {
  return HTTPCookie::requestHeaderFieldsWithCookies(cookiesForURL(url))
      .value("Cookie")
      .value_or(std::string());
}

// Takes one cookie out of domains_ and sites_ and hands it back, or returns nothing if it is not
// stored. The caller holds mutex_ and gives the domain in lower case. Being const, it also lets
// the reading methods drop expired cookies.
std::optional<HTTPCookie> CookieStorage::eraseLocked(const std::string& domain,
                                                     const std::string& path,
                                                     const std::string& name) const {
  auto bucket = domains_.find(domain);
  if (bucket == domains_.end()) return std::nullopt;
  auto it = bucket->second.find({path, name});
  if (it == bucket->second.end()) return std::nullopt;
  auto site = sites_.find(siteOf(domain));
  if (site != sites_.end()) {
    // The index entry is found by the cookie's sequence, so it has to go before the stored cookie
    // does.
    site->second.erase(it->second.sequence);
    if (site->second.empty()) sites_.erase(site);
  }
  std::optional<HTTPCookie> erased = std::move(it->second.cookie);
  bucket->second.erase(it);
  // Empty buckets are removed, as empty sites are above, so neither map keeps entries for domains
  // without cookies.
  if (bucket->second.empty()) domains_.erase(bucket);
  return erased;
}

// Adds, replaces or, for an expired cookie, removes, and appends what really changed to the list.
// The caller holds mutex_ and passes the list to notify() afterwards.
void CookieStorage::storeLocked(const HTTPCookie& cookie, base::Date time,
                                std::vector<CookieChange>& changes) {
  const std::string domain = toLower(cookie.domain);
  if (cookie.isExpired(time)) {
    if (auto erased = eraseLocked(domain, cookie.path, cookie.name)) {
      changes.push_back({std::move(*erased), true});
    }
    return;
  }
  auto& bucket = domains_[domain];
  auto [it, added] = bucket.try_emplace({cookie.path, cookie.name});
  // Storing an equal cookie again changes nothing and is not reported.
  if (!added && it->second.cookie == cookie) return;
  it->second.cookie = cookie;
  changes.push_back({cookie, false});
  // Its sequence, its entry in sites_ and the number of cookies of the site all stay the same, so
  // there is nothing to index or evict.
  if (!added) return;  // a replaced cookie keeps its place
  it->second.sequence = nextSequence_++;
  const std::string site = siteOf(domain);
  sites_[site].emplace(it->second.sequence, std::make_tuple(domain, cookie.path, cookie.name));
  // Eviction may erase buckets, so the bucket and iterator above must not be used after this call.
  evictLocked(site, time, changes);
}

void CookieStorage::evictLocked(const std::string& site, base::Date time,
                                std::vector<CookieChange>& changes) {
  auto found = sites_.find(site);
  if (found == sites_.end() || found->second.size() <= kMaximumCookiesPerSite) return;
  // Expired cookies go first, then the earliest stored.
  std::vector<std::tuple<std::string, std::string, std::string>> victims;
  // Victims are copied and erased only at the end, because eraseLocked changes the maps being
  // walked. All expired cookies are taken, even when fewer would bring the site back to its limit.
  for (const auto& [sequence, key] : found->second) {
    const auto& [domain, path, name] = key;
    if (domains_.at(domain).at({path, name}).cookie.isExpired(time)) victims.push_back(key);
  }
  const size_t expiredCount = victims.size();
  // Relies on the entries being ordered by sequence. One cookie over the limit with none expired
  // adds one victim; with one expired it adds none. The loop ends before the entries run out,
  // since the difference shrinks with each live victim.
  for (auto it = found->second.begin();
       found->second.size() - victims.size() > kMaximumCookiesPerSite; ++it) {
    const auto& [domain, path, name] = it->second;
    if (!domains_.at(domain).at({path, name}).cookie.isExpired(time)) victims.push_back(it->second);
  }
  // Only the live cookies pushed out are news to the other stores; they expire the others alone.
  for (size_t i = 0; i < victims.size(); ++i) {
    const auto& [domain, path, name] = victims[i];
    std::optional<HTTPCookie> erased = eraseLocked(domain, path, name);
    // The first expiredCount victims are the expired ones, so the index tells the two kinds apart.
    if (erased && i >= expiredCount) changes.push_back({std::move(*erased), true});
  }
}

// Tells whether a cookie from a response that is not secure would replace or shadow a stored
// Secure cookie of the same name. The caller holds mutex_.
bool CookieStorage::hidesSecureCookieLocked(const HTTPCookie& cookie) const {
  std::string_view domain = cookie.domain;
  if (domain.starts_with(".")) domain.remove_prefix(1);
  auto hides = [&](const std::string& storedDomain, const Stored& stored) {
    if (!stored.cookie.isSecure || stored.cookie.name != cookie.name) return false;
    std::string_view other = storedDomain;
    if (other.starts_with(".")) other.remove_prefix(1);
    // Domains clash when either covers the other, but paths count one way only. Against a Secure
    // cookie on "/login", a new one on "/login/en" is refused, while one on "/" is not.
    return (domainMatches(domain, other) || domainMatches(other, domain)) &&
           pathMatches(cookie.path, stored.cookie.path);
  };
  // Stored cookies on the new one's domain or above it are found by their domain; those below
  // it belong to the same site.
  for (const std::string& candidate : candidateDomains(toLower(domain))) {
    auto bucket = domains_.find(candidate);
    if (bucket == domains_.end()) continue;
    for (const auto& [key, stored] : bucket->second) {
      if (hides(candidate, stored)) return true;
    }
  }
  auto site = sites_.find(siteOf(domain));
  if (site == sites_.end()) return false;
  for (const auto& [sequence, key] : site->second) {
    const auto& [storedDomain, path, name] = key;
    if (hides(storedDomain, domains_.at(storedDomain).at({path, name}))) return true;
  }
  return false;
}

// Stores the cookie without the checks of setCookies: neither the accept policy nor the rules for
// Secure cookies apply here.
void CookieStorage::setCookie(const HTTPCookie& cookie) {
  const base::Date time = now();
  std::vector<CookieChange> changes;
  std::unique_lock lock(mutex_);
  storeLocked(cookie, time, changes);
  notify(lock, changes);
}

void CookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, const URL& url,
                               const URL& mainDocumentURL) {
  // One time serves the whole batch, so its cookies are judged for expiry against the same moment.
  const base::Date time = now();
  const bool secureResponse = url.hasScheme("https");
  std::vector<CookieChange> changes;
  std::unique_lock lock(mutex_);
  if (policy_ == HTTPCookieAcceptPolicy::kNever) return;
  const std::string mainHost = toLower(mainDocumentURL.host());
  for (const auto& cookie : cookies) {
    if (policy_ == HTTPCookieAcceptPolicy::kOnlyFromMainDocumentDomain && !mainHost.empty()) {
      std::string_view domain = cookie.domain;
      if (domain.starts_with(".")) domain.remove_prefix(1);
      if (!domainMatches(mainHost, domain)) continue;
    }
    // What a response that anyone on the path can change sets may not touch what only secure
    // responses may set.
    if (!secureResponse && (cookie.isSecure || hidesSecureCookieLocked(cookie))) continue;
    // Cookies stored earlier in the batch already count when the later ones are checked. Observers
    // get one call for the whole batch.
    storeLocked(cookie, time, changes);
  }
  notify(lock, changes);
}

std::vector<HTTPCookie> CookieStorage::setCookiesFromResponseHeaders(
    const HTTPHeaderFields& headers, const URL& url, const URL& mainDocumentURL) {
  auto cookies = HTTPCookie::cookiesWithSetCookieLines(headers, url, now());
  setCookies(cookies, url, mainDocumentURL);
  // Returns every cookie parsed, including any that setCookies refused to store.
  return cookies;
}

void CookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::vector<CookieChange> changes;
  std::unique_lock lock(mutex_);
  // Domain, path and name identify the cookie; its value and other attributes need not match the
  // stored one.
  if (auto erased = eraseLocked(toLower(cookie.domain), cookie.path, cookie.name)) {
    changes.push_back({std::move(*erased), true});
  }
  notify(lock, changes);
}

void CookieStorage::deleteAllCookies() {
  std::vector<CookieChange> changes;
  std::unique_lock lock(mutex_);
  // The cookies are listed before the maps are cleared, so that observers can be told which ones
  // went.
  for (const auto& [domain, cookies] : domains_) {
    for (const auto& [key, stored] : cookies) changes.push_back({stored.cookie, true});
  }
  domains_.clear();
  sites_.clear();
  notify(lock, changes);
}

// What the observers asked by bringChanges() report to: the count of those still bringing, and
// the caller's `done` until it is called or the handle goes.
struct CookieStorage::ChangesOnTheirWay::State {
  std::mutex mutex;  // guards the fields below; held while `done` runs
  size_t left = 0;
  std::function<void()> done;

  // One observer's changes have come.
  void brought() {
    std::lock_guard lock(mutex);
    // A count of 0 means a call too many, which is ignored. Otherwise only the call that brings
    // the count to 0 goes on, and only if the handle has not dropped the callback.
    if (left == 0 || --left > 0 || !done) return;
    // Called under the mutex, so that the handle's destructor, which takes it, returns only once
    // `done` is over.
    std::function<void()> call = std::move(done);
    // A moved-from std::function may still hold something, so it is cleared to make sure that the
    // callback runs once.
    done = nullptr;
    call();
  }
};

CookieStorage::ChangesOnTheirWay::~ChangesOnTheirWay() {
  // Declared before the lock and so destroyed after it: whatever the callback owns is released
  // without the mutex held. Because the callback runs under that mutex, it must not destroy this
  // handle itself.
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  dropped = std::move(state_->done);
  state_->done = nullptr;
}

// Asks the observers to bring changes they have not delivered yet. Returns null, without calling
// the callback, when there is nothing to wait for; otherwise the callback runs once when the last
// one reports, unless the handle is destroyed first.
std::unique_ptr<CookieStorage::ChangesOnTheirWay> CookieStorage::bringChanges(
    std::function<void()> done) const {
  auto state = std::make_shared<ChangesOnTheirWay::State>();
  {
    std::lock_guard lock(state->mutex);
    state->done = std::move(done);
    // Held by this call until every observer has been asked: an observer may bring its changes
    // on another thread before the others are asked.
    state->left = 1;
  }
  bool asked = false;
  {
    std::lock_guard observersLock(observersMutex_);
    for (const auto& [id, observer] : observers_) {
      if (!observer.bringChanges) continue;
      {
        std::lock_guard lock(state->mutex);
        // Counted before the observer is asked, since it may report back from within the call. The
        // state's mutex is free by then, because brought() takes it.
        ++state->left;
      }
      // The lambda shares the state, so a report that comes after the handle is gone still finds
      // it alive. An observer that answers false has nothing to bring, and its count is taken
      // back.
      if (observer.bringChanges([state] { state->brought(); })) {
        asked = true;
      } else {
        std::lock_guard lock(state->mutex);
        --state->left;
      }
    }
  }
  std::lock_guard lock(state->mutex);
  // The changes that came while the others were asked are here already: when all have, the
  // caller goes on at once, as when none was on its way.
  if (!asked || --state->left == 0) {
    // With two observers asked the count is 3. If both have reported it is 1, this call's own
    // share, and giving that up ends the wait here. If one is still busy, 1 is left and its report
    // runs the callback.
    state->done = nullptr;
    return nullptr;
  }
  return std::unique_ptr<ChangesOnTheirWay>(new ChangesOnTheirWay(std::move(state)));
}

// The observer stays registered for as long as the returned handle lives. The handle points back
// to this storage and must be destroyed before it.
std::unique_ptr<CookieStorage::Observation> CookieStorage::addObserver(
    CookieStorageObserver observer) {
  std::lock_guard lock(observersMutex_);
  const uint64_t id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return std::unique_ptr<Observation>(new Observation(this, id));
}

CookieStorage::Observation::~Observation() {
  // Callbacks run with this mutex held, so a handle destroyed on another thread waits for the
  // current round, and its observer is not called afterwards.
  std::lock_guard lock(storage_->observersMutex_);
  storage_->observers_.erase(id_);
}

// Takes in changes made elsewhere, past the accept policy and the Secure checks of setCookies. The
// observer behind the source is not told of them again, but the others are.
void CookieStorage::applyChanges(const std::vector<CookieChange>& changes,
                                 const Observation* source) {
  const base::Date time = now();
  // Holds only what really changed here: a cookie already stored in the same form, or a removal of
  // one not stored, is not passed on.
  std::vector<CookieChange> made;
  std::unique_lock lock(mutex_);
  for (const CookieChange& change : changes) {
    if (!change.removed) {
      storeLocked(change.cookie, time, made);
    } else if (auto erased = eraseLocked(toLower(change.cookie.domain), change.cookie.path,
                                         change.cookie.name)) {
      made.push_back({std::move(*erased), true});
    }
  }
  // An id of 0 means that no observer is skipped.
  notify(lock, made, source != nullptr ? source->id_ : 0);
}

// Expects mutex_ held through the lock, and releases it before the callbacks when there is
// something to report. Callers make it their last step, since they can't count on the lock
// afterwards.
void CookieStorage::notify(std::unique_lock<std::mutex>& lock,
                           const std::vector<CookieChange>& changes, uint64_t skip) {
  if (changes.empty()) return;
  // Taken before the storage is released, so that the next change waits for this one's news.
  std::lock_guard observersLock(observersMutex_);
  lock.unlock();
  for (const auto& [id, observer] : observers_) {
    if (id != skip && observer.cookiesChanged) observer.cookiesChanged(changes);
  }
}

}  // namespace portico::platform::net
