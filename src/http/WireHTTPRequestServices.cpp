// Class services: Content-Type parsing, Base64, HTTP dates and MIME types by file extension.

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>

#include "base/Base64.h"
#include "base/Number.h"
#include "base/Text.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "http/WireHTTPRequestInternal.h"
#include "platform/net/MIMEType.h"
#include "platform/storage/URLCredentialStorage.h"
#include "platform/text/TextEncoding.h"

namespace portico::http {

// Small helpers that need no member of a request object: what they keep lives in the installed
// WireHTTPContext, so callers share it. The parsers at the top and the expiry calculation at the
// end do real work here. HTTP dates are read by a cursor that moves through the text token by
// token, and the expiry calculation uses that same reader for the Expires header. The other
// methods mostly pass the call on to the context, its bandwidth throttle or its credential
// storage, which may be absent.
void WireHTTPRequest::parseMimeTypeAndResponseEncoding(const std::string& contentType,
                                                       std::string* mimeType, uint64_t* encoding) {
  size_t semicolon = contentType.find(';');
  // Without parameters the whole trimmed text is the type, and *encoding is left as the caller set
  // it. A semicolon at position 0 takes this path too.
  if (semicolon == std::string::npos || semicolon == 0) {
    if (mimeType) *mimeType = std::string(base::text::trim(contentType));
    return;
  }
  if (mimeType)
    *mimeType = std::string(base::text::trim(std::string_view(contentType).substr(0, semicolon)));
  // The lower-case copy serves only the search. Positions found in it index the original text, so
  // both must have the same length. In "text/html; Charset=UTF-8" the match is at 11, the value
  // starts at 19, and the name read is "UTF-8" in its own case.
  std::string lower = base::text::toLower(contentType);
  size_t at = lower.find("charset=", semicolon);
  if (at == std::string::npos) return;
  at += 8;
  size_t end = contentType.find(';', at);
  std::string name = std::string(
      base::text::trim(std::string_view(contentType)
                           .substr(at, end == std::string::npos ? std::string::npos : end - at)));
  // The size test comes first because a lone quote is both front and back, and size() - 2 would
  // then wrap around.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  }
  // A charset name that is not recognised leaves *encoding alone, so a default stored there before
  // the call survives. Either output pointer may be null.
  if (auto e = platform::text::encodingForIANACharsetName(name); e && encoding) {
    *encoding = static_cast<uint64_t>(*e);
  }
}

std::string WireHTTPRequest::base64forData(const base::Bytes& data) {
  return base::base64Encode(data);
}

namespace {

// Reads an HTTP date from left to right. Day and month names are the fixed English ones, in any
// case, abbreviated or whole, whatever the process's locale: the toolkit sets LC_TIME from the
// user's environment, under which strptime's "%a" and "%b" read only that language's names
// ("Dez", "Di."), while every server writes English ones.
class DateReader {
 public:
  static bool isSpace(char c) { return c == ' ' || c == '\t'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  explicit DateReader(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }
  // Moves on only when the character matches, so a caller can test for an optional separator and
  // carry on from the same place.
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // A number of `fewest` to `most` decimal digits.
  std::optional<int> number(size_t fewest, size_t most) {
    // Digits are counted from at_ without moving it, so a number that is too short leaves the
    // cursor where it was.
    size_t n = 0;
    int value = 0;
    // Stops after `most` digits even if more follow; the rest stay for the next read. The callers
    // here ask for at most four, which keeps value far from overflowing.
    while (at_ + n < text_.size() && n < most && isDigit(text_[at_ + n])) {
      value = value * 10 + (text_[at_ + n] - '0');
      ++n;
    }
    if (n < fewest) return std::nullopt;
    at_ += n;
    return value;
  }
  // The index in `names` of the English name (whole, or its first three letters) that starts
  // here; the letters after it must end the word.
  std::optional<int> name(std::span<const std::string_view> names) {
    size_t n = 0;
    while (at_ + n < text_.size() && isLetter(text_[at_ + n])) ++n;
    // The names in the table must be lower case, since the word is lowered before it is compared.
    const std::string word = base::text::toLower(text_.substr(at_, n));
    for (size_t i = 0; i < names.size(); ++i) {
      // The whole run of letters has to match: "Sep" and "September" are accepted, while "Sept"
      // equals neither form and is refused.
      if (word == names[i] || word == names[i].substr(0, 3)) {
        at_ += n;
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }
  std::string_view rest() const { return base::text::trim(text_.substr(at_)); }

 private:
  // A view, not a copy: the text handed to the constructor must outlive the reader and whatever
  // rest() returns.
  std::string_view text_;
  size_t at_ = 0;
};

constexpr std::string_view kEnglishDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                             "thursday", "friday", "saturday"};
// The order matters: the index found here goes straight into tm_mon, which counts from 0 for
// January.
constexpr std::string_view kEnglishMonths[] = {"january",   "february", "march",    "april",
                                               "may",       "june",     "july",     "august",
                                               "september", "october",  "november", "december"};

}  // namespace

// Reads the fields in order, checks them together, then applies the zone. "Sun, 06 Nov 1994
// 08:49:37 GMT" gives day 6, month index 10, tm_year 94 and the time 784111777.
std::optional<base::Date> WireHTTPRequest::dateFromRFC1123String(const std::string& text) {
  // "[EEE, ]dd MMM yyyy HH:mm[:ss] z"
  DateReader reader(text);
  reader.skipSpace();
  // A comma anywhere means that a day name must come first. The name only has to be a valid one;
  // it is not compared with the date.
  if (text.find(',') != std::string::npos) {
    if (!reader.name(kEnglishDays) || !reader.take(',')) return std::nullopt;
    reader.skipSpace();
  }
  std::tm tm{};
  // Each read goes on from where the last one stopped, so these steps cannot be reordered. A
  // failed read is not acted on until the joint check below.
  std::optional<int> day = reader.number(1, 2);
  reader.skipSpace();
  std::optional<int> month = reader.name(kEnglishMonths);
  reader.skipSpace();
  std::optional<int> year = reader.number(1, 4);
  reader.skipSpace();
  std::optional<int> hour = reader.number(1, 2);
  std::optional<int> minute = reader.take(':') ? reader.number(1, 2) : std::nullopt;
  // Seconds may be left out and then count as 0, but a colon with no digit after it gives no value
  // and the date is refused. The minute has no such default.
  std::optional<int> second = reader.take(':') ? reader.number(1, 2) : 0;
  // Only upper limits are needed for the time fields because number() cannot return a negative.
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!day || !month || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year - 1900;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  const std::string_view zone = reader.rest();
  long offset = 0;
  if (zone == "GMT" || zone == "UTC" || zone == "UT" || zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    // Exactly two digits are wanted for each part, so "+1:30" fails although it has five
    // characters too.
    DateReader digits(zone.substr(1));
    // Declarators in one declaration are initialised from left to right, so the hours are read
    // before the minutes.
    std::optional<int> hh = digits.number(2, 2), mm = digits.number(2, 2);
    if (!hh || !mm) return std::nullopt;
    // "+0130" becomes 3600 + 1800 = 5400 seconds and "-0130" becomes -5400.
    offset = (zone[0] == '-' ? -1 : 1) * (*hh * 3600L + *mm * 60L);
  } else {
    // Other zones, "EST" for one, make the whole date unreadable instead of being taken as GMT.
    return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would apply the local zone. Subtracting the
  // offset then turns the sender's clock into UTC: 10:00 +0130 is 08:30.
  time_t t = timegm(&tm);
  return base::Date{static_cast<double>(t - offset)};
}

std::optional<std::string> WireHTTPRequest::mimeTypeForFileAtPath(const std::string& path) {
  std::error_code ec;
  // The overload with an error code does not throw for a path that cannot be examined; it returns
  // false, and the result is then empty.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::string ext = std::filesystem::path(path).extension().string();
  // extension() keeps the dot and covers only the last suffix: "a.tar.gz" gives ".gz", looked up
  // as "gz". A name without a suffix is looked up as an empty string.
  if (!ext.empty()) ext.erase(0, 1);
  return platform::net::mimeTypeForPathExtension(ext);
}

std::vector<platform::net::HTTPCookie> WireHTTPRequest::sessionCookies() {
  return WireHTTPContext::installed()->sessionCookies();
}

void WireHTTPRequest::setSessionCookies(std::vector<platform::net::HTTPCookie> cookies) {
  WireHTTPContext::installed()->setSessionCookies(std::move(cookies));
}

void WireHTTPRequest::addSessionCookie(const platform::net::HTTPCookie& cookie) {
  WireHTTPContext::installed()->addSessionCookie(cookie);
}

bool WireHTTPRequest::isBandwidthThrottled() {
  return WireHTTPContext::installed()->throttle().isBandwidthThrottled();
}
uint64_t WireHTTPRequest::maxBandwidthPerSecond() {
  return WireHTTPContext::installed()->throttle().maxBandwidthPerSecond();
}
void WireHTTPRequest::setMaxBandwidthPerSecond(uint64_t bytes) {
  WireHTTPContext::installed()->throttle().setMaxBandwidthPerSecond(bytes);
}
void WireHTTPRequest::incrementBandwidthUsedInLastSecond(uint64_t bytes) {
  WireHTTPContext::installed()->throttle().incrementBandwidthUsedInLastSecond(bytes);
}
uint64_t WireHTTPRequest::averageBandwidthUsedPerSecond() {
  return WireHTTPContext::installed()->throttle().averageBandwidthUsedPerSecond();
}
uint64_t WireHTTPRequest::maxUploadReadLength() {
  return WireHTTPContext::installed()->throttle().maxUploadReadLength();
}
// Unlike the calls above, the two WWAN settings go to the context itself and not to its throttle
// object.
void WireHTTPRequest::setShouldThrottleBandwidthForWWAN(bool throttle) {
  WireHTTPContext::installed()->setShouldThrottleBandwidthForWWAN(throttle);
}
void WireHTTPRequest::throttleBandwidthForWWANUsingLimit(uint64_t limit) {
  WireHTTPContext::installed()->throttleBandwidthForWWANUsingLimit(limit);
}
bool WireHTTPRequest::isNetworkReachableViaWWAN() {
  return WireHTTPContext::installed()->isNetworkReachableViaWWAN();
}

// --- The session credential stores and the permanent credential storage. ---

std::vector<WireSessionCredentialsRef> WireHTTPRequest::sessionCredentialsStore() {
  // The flag picks the store: false for server credentials, true for proxy ones. The store and
  // remove calls below use it the same way.
  return WireHTTPContext::installed()->sessionCredentials(false);
}

std::vector<WireSessionCredentialsRef> WireHTTPRequest::sessionProxyCredentialsStore() {
  return WireHTTPContext::installed()->sessionCredentials(true);
}

void WireHTTPRequest::storeAuthenticationCredentialsInSessionStore(WireSessionCredentialsRef e) {
  WireHTTPContext::installed()->storeSessionCredentials(false, std::move(e));
}

void WireHTTPRequest::storeProxyAuthenticationCredentialsInSessionStore(
    WireSessionCredentialsRef e) {
  WireHTTPContext::installed()->storeSessionCredentials(true, std::move(e));
}

void WireHTTPRequest::removeAuthenticationCredentialsFromSessionStore(
    const base::DictionaryRef& c) {
  WireHTTPContext::installed()->removeSessionCredentials(false, c);
}

void WireHTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(
    const base::DictionaryRef& c) {
  WireHTTPContext::installed()->removeSessionCredentials(true, c);
}

void WireHTTPRequest::saveCredentials(const platform::URLCredential& credential,
                                      const std::string& host, int32_t port,
                                      const std::string& protocol,
                                      const std::optional<std::string>& realm) {
  // With no credential storage among the services, saving does nothing and reports nothing.
  if (auto& s = WireHTTPContext::installed()->services().credentialStorage) {
    // A store that cannot be written keeps nothing; the request goes on regardless.
    (void)s->setDefaultCredential(credential, wireServerSpace(host, port, protocol, realm));
  }
}

void WireHTTPRequest::saveCredentialsForProxy(const platform::URLCredential& credential,
                                              const std::string& proxyHost, int32_t port,
                                              const std::optional<std::string>& realm) {
  if (auto& s = WireHTTPContext::installed()->services().credentialStorage) {
    // As above: failing to keep a credential does not fail the request that used it.
    (void)s->setDefaultCredential(credential, wireProxySpace(proxyHost, port, realm));
  }
}

std::optional<platform::URLCredential> WireHTTPRequest::savedCredentialsForHost(
    const std::string& host, int32_t port, const std::string& protocol,
    const std::optional<std::string>& realm) {
  auto& s = WireHTTPContext::installed()->services().credentialStorage;
  if (!s) return std::nullopt;
  // The key is built from the same four values as in saveCredentials, so a lookup has to pass the
  // host, port, protocol and realm used when saving.
  return s->defaultCredential(wireServerSpace(host, port, protocol, realm));
}

// The protocol argument is ignored: proxy credentials are filed under host, port and realm alone,
// as saveCredentialsForProxy does.
std::optional<platform::URLCredential> WireHTTPRequest::savedCredentialsForProxy(
    const std::string& proxyHost, int32_t port, const std::string&,
    const std::optional<std::string>& realm) {
  auto& s = WireHTTPContext::installed()->services().credentialStorage;
  if (!s) return std::nullopt;
  return s->defaultCredential(wireProxySpace(proxyHost, port, realm));
}

void WireHTTPRequest::removeCredentialsForHost(const std::string& host, int32_t port,
                                               const std::string& protocol,
                                               const std::optional<std::string>& realm) {
  if (auto& s = WireHTTPContext::installed()->services().credentialStorage) {
    s->removeCredential(wireServerSpace(host, port, protocol, realm));
  }
}

void WireHTTPRequest::removeCredentialsForProxy(const std::string& proxyHost, int32_t port,
                                                const std::optional<std::string>& realm) {
  if (auto& s = WireHTTPContext::installed()->services().credentialStorage) {
    s->removeCredential(wireProxySpace(proxyHost, port, realm));
  }
}

void WireHTTPRequest::clearSession() {
  // Fetched once, so that every step below clears the same context.
  auto context = WireHTTPContext::installed();
  {
    // The lock covers only the clearing of the store and is released before the cookie and cache
    // calls, which therefore do not run under it.
    std::lock_guard<std::recursive_mutex> lock(context->sessionCredentialLock);
    context->sessionCredentialsStore.clear();
  }
  context->setSessionCookies({});
  // There may be no default cache. The local shared pointer keeps the cache alive during the call,
  // even if another thread replaces the default meanwhile.
  if (std::shared_ptr<WireCacheDelegate> cache = context->defaultCache()) {
    cache->clearCachedResponsesForStoragePolicy(0);
  }
}

void WireHTTPRequest::setShouldUpdateNetworkActivityIndicator(bool update) {
  WireHTTPContext::installed()->setShouldUpdateNetworkActivityIndicator(update);
}

void WireHTTPRequest::showNetworkActivityIndicator() {
  WireHTTPContext::installed()->showNetworkActivityIndicator();
}

void WireHTTPRequest::hideNetworkActivityIndicator() {
  WireHTTPContext::installed()->hideNetworkActivityIndicator();
}

void WireHTTPRequest::hideNetworkActivityIndicatorAfterDelay() {
  WireHTTPContext::installed()->hideNetworkActivityIndicatorAfterDelay();
}

void WireHTTPRequest::hideNetworkActivityIndicatorIfNeeeded() {
  WireHTTPContext::installed()->hideNetworkActivityIndicatorIfNeeeded();
}

bool WireHTTPRequest::isMultitaskingSupported() {
  return WireHTTPContext::installed()->isMultitaskingSupported();
}

std::shared_ptr<WireCacheDelegate> WireHTTPRequest::defaultCache() {
  return WireHTTPContext::installed()->defaultCache();
}

void WireHTTPRequest::setDefaultCache(std::shared_ptr<WireCacheDelegate> cache) {
  WireHTTPContext::installed()->setDefaultCache(std::move(cache));
}

// Tries three sources in order: the caller's maxAge, the max-age of Cache-Control, then Expires. A
// maxAge of 0 means that the caller gave none.
std::optional<base::Date> WireHTTPRequest::expiryDateForRequest(const WireHTTPRequest& request,
                                                                double maxAge) {
  const std::optional<HeaderFields>& headers = request.responseHeaders();
  if (maxAge == 0 && headers) {
    if (std::optional<std::string> control = headers->value("Cache-Control")) {
      std::string lower = base::text::toLower(*control);
      size_t at = lower.find("max-age");
      if (at != std::string::npos) {
        // Steps over the seven letters of "max-age". In "public, max-age=3600" the match is at 8,
        // the equals sign at 15, and the number is read from 16.
        at += 7;
        while (at < lower.size() && std::isspace(static_cast<unsigned char>(lower[at]))) ++at;
        if (at < lower.size() && lower[at] == '=') ++at;
        // A decimal number in the C form, white space before it skipped; none reads as 0.
        std::optional<double> seconds =
            base::parseLeadingReal(base::text::trim(std::string_view(lower).substr(at)));
        // An infinite or NaN value is dropped, which keeps it out of the date arithmetic and lets
        // Expires decide.
        if (seconds && std::isfinite(*seconds)) maxAge = *seconds;
      }
    }
  }
  if (maxAge != 0) {
    // The system clock counts from the Unix epoch, the same base as the dates made by
    // dateFromRFC1123String, so results from both paths can be compared.
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return base::Date{now + maxAge};
  }
  if (headers) {
    if (std::optional<std::string> expires = headers->value("Expires")) {
      // An Expires value that cannot be read as a date gives an empty result, just as a missing
      // header does.
      return dateFromRFC1123String(*expires);
    }
  }
  return std::nullopt;
}

}  // namespace portico::http
