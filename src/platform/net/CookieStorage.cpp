#include "platform/net/CookieStorage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "base/Text.h"

namespace portico::platform::net {
namespace {

using base::text::equalsIgnoringCase;
using base::text::toLower;

bool isIPAddress(std::string_view host) {
  std::string h(host);
  unsigned char buffer[16];
  return inet_pton(AF_INET, h.c_str(), buffer) == 1 || inet_pton(AF_INET6, h.c_str(), buffer) == 1;
}

// The cookie-date algorithm of RFC 6265 §5.1.1. Empty when the text is not a date.
std::optional<base::Date> parseCookieDate(std::string_view text) {
  auto isDelimiter = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) ||
           (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
  };
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<int> hour, minute, second, day, month, year;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isDelimiter(text[i])) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    auto leadingNumber = [](std::string_view t, size_t minDigits, size_t maxDigits,
                            size_t* used) -> std::optional<int> {
      size_t n = 0;
      int value = 0;
      while (n < t.size() && n < maxDigits + 1 && std::isdigit(static_cast<unsigned char>(t[n]))) {
        value = value * 10 + (t[n] - '0');
        ++n;
      }
      if (n < minDigits || n > maxDigits) return std::nullopt;
      *used = n;
      return value;
    };
    if (!hour) {
      // hh:mm:ss
      size_t a = 0, b = 0, c = 0;
      auto h = leadingNumber(token, 1, 2, &a);
      if (h && a < token.size() && token[a] == ':') {
        auto m = leadingNumber(token.substr(a + 1), 1, 2, &b);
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
  if (*year >= 70 && *year <= 99) *year += 1900;
  if (*year >= 0 && *year <= 69) *year += 2000;
  if (*day < 1 || *day > 31 || *year < 1601 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return base::Date{static_cast<double>(timegm(&tm))};
}

// RFC 6265 §5.1.4.
std::string defaultPath(const URL& url) {
  const std::string& path = url.percentEncodedPath();
  if (path.empty() || path[0] != '/') return "/";
  const size_t last = path.rfind('/');
  if (last == 0) return "/";
  return path.substr(0, last);
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  return cookiePath.ends_with("/") || requestPath[cookiePath.size()] == '/';
}

// Splits a field that carries several cookies joined with ", " (as joined header dictionaries
// hold them). A comma starts a new cookie only when what follows it up to the next ';' or ','
// holds a '=', so the comma of an Expires date stays inside its cookie.
std::vector<std::string_view> splitJoinedSetCookie(std::string_view field) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != ',') continue;
    std::string_view after = field.substr(i + 1);
    std::string_view next = after.substr(0, after.find_first_of(";,"));
    if (next.find('=') == std::string_view::npos) continue;
    parts.push_back(field.substr(start, i - start));
    start = i + 1;
  }
  parts.push_back(field.substr(start));
  return parts;
}

}  // namespace

bool domainMatches(std::string_view host, std::string_view domain) {
  if (equalsIgnoringCase(host, domain)) return true;
  if (domain.empty() || host.size() <= domain.size() + 1) return false;
  if (!equalsIgnoringCase(host.substr(host.size() - domain.size()), domain)) return false;
  return host[host.size() - domain.size() - 1] == '.' && !isIPAddress(host);
}

std::optional<HTTPCookie> HTTPCookie::parseSetCookie(std::string_view setCookie, const URL& url,
                                                     base::Date now) {
  if (!url.hasScheme("http") && !url.hasScheme("https")) return std::nullopt;
  const std::string host = toLower(url.host());
  if (host.empty()) return std::nullopt;

  std::string_view rest = setCookie;
  const size_t semicolon = rest.find(';');
  std::string_view pair = rest.substr(0, semicolon);
  rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  HTTPCookie cookie;
  cookie.name = std::string(base::text::trim(pair.substr(0, eq), base::text::kSpaceAndTab));
  cookie.value = std::string(base::text::trim(pair.substr(eq + 1), base::text::kSpaceAndTab));
  if (cookie.name.empty()) return std::nullopt;

  std::optional<base::Date> expires, maxAgeExpiry;
  std::string domainAttribute;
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
        const double seconds = std::strtod(std::string(value).c_str(), nullptr);
        maxAgeExpiry = seconds <= 0 ? base::Date{0} : base::Date{now.secondsSince1970 + seconds};
      }
    } else if (equalsIgnoringCase(name, "Domain")) {
      std::string_view d = value;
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
  cookie.expiresDate = maxAgeExpiry ? maxAgeExpiry : expires;

  if (domainAttribute.empty() || domainAttribute == host) {
    // No Domain, or the host itself: sent back to this host only.
    cookie.domain = host;
  } else {
    // A bare top-level name ("test", "com") would reach every site under it.
    if (domainAttribute.find('.') == std::string::npos) return std::nullopt;
    if (!domainMatches(host, domainAttribute)) return std::nullopt;
    cookie.domain = "." + domainAttribute;
  }
  cookie.path =
      pathAttribute && pathAttribute->starts_with("/") ? *pathAttribute : defaultPath(url);
  return cookie;
}

std::vector<HTTPCookie> HTTPCookie::cookiesWithResponseHeaderFields(const HTTPHeaderFields& headers,
                                                                    const URL& url,
                                                                    base::Date now) {
  std::vector<HTTPCookie> cookies;
  for (const std::string& field : headers.values("Set-Cookie")) {
    for (std::string_view one : splitJoinedSetCookie(field)) {
      if (auto cookie = parseSetCookie(one, url, now)) cookies.push_back(std::move(*cookie));
    }
  }
  return cookies;
}

HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(
    const std::vector<HTTPCookie>& cookies) {
  HTTPHeaderFields fields;
  if (cookies.empty()) return fields;
  std::string value;
  for (const auto& cookie : cookies) {
    if (!value.empty()) value += "; ";
    value += cookie.name + "=" + cookie.value;
  }
  fields.set("Cookie", value);
  return fields;
}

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
  return pathMatches(path.empty() ? std::string_view("/") : std::string_view(path), this->path);
}

CookieStorage::CookieStorage(std::function<base::Date()> now) : now_(std::move(now)) {}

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
  std::lock_guard lock(mutex_);
  policy_ = policy;
}

std::vector<HTTPCookie> CookieStorage::cookies() const {
  const base::Date time = now();
  std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.isExpired(time); });
  return cookies_;
}

std::vector<HTTPCookie> CookieStorage::cookiesForURL(const URL& url) const {
  const base::Date time = now();
  std::vector<HTTPCookie> matching;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.isExpired(time); });
    for (const auto& cookie : cookies_) {
      if (cookie.matchesURL(url)) matching.push_back(cookie);
    }
  }
  std::stable_sort(matching.begin(), matching.end(), [](const HTTPCookie& a, const HTTPCookie& b) {
    return a.path.size() > b.path.size();
  });
  return matching;
}

std::string CookieStorage::cookieHeaderForURL(const URL& url) const {
  return HTTPCookie::requestHeaderFieldsWithCookies(cookiesForURL(url))
      .value("Cookie")
      .value_or(std::string());
}

void CookieStorage::storeLocked(const HTTPCookie& cookie, base::Date time) {
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const HTTPCookie& c) {
    return c.domain == cookie.domain && c.path == cookie.path && c.name == cookie.name;
  });
  if (cookie.isExpired(time)) {
    if (same != cookies_.end()) cookies_.erase(same);
  } else if (same != cookies_.end()) {
    *same = cookie;
  } else {
    cookies_.push_back(cookie);
  }
}

void CookieStorage::setCookie(const HTTPCookie& cookie) {
  const base::Date time = now();
  std::lock_guard lock(mutex_);
  storeLocked(cookie, time);
}

void CookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, const URL&,
                               const URL& mainDocumentURL) {
  const base::Date time = now();
  std::lock_guard lock(mutex_);
  if (policy_ == HTTPCookieAcceptPolicy::kNever) return;
  const std::string mainHost = toLower(mainDocumentURL.host());
  for (const auto& cookie : cookies) {
    if (policy_ == HTTPCookieAcceptPolicy::kOnlyFromMainDocumentDomain && !mainHost.empty()) {
      std::string_view domain = cookie.domain;
      if (domain.starts_with(".")) domain.remove_prefix(1);
      if (!domainMatches(mainHost, domain)) continue;
    }
    storeLocked(cookie, time);
  }
}

std::vector<HTTPCookie> CookieStorage::setCookiesFromResponseHeaders(
    const HTTPHeaderFields& headers, const URL& url, const URL& mainDocumentURL) {
  auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(headers, url, now());
  setCookies(cookies, url, mainDocumentURL);
  return cookies;
}

void CookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const HTTPCookie& c) {
    return c.domain == cookie.domain && c.path == cookie.path && c.name == cookie.name;
  });
}

void CookieStorage::deleteAllCookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

}  // namespace portico::platform::net
