// Parses arbitrary Set-Cookie values: the first line is the address of the response (a fixed one
// when it does not parse as an http(s) URL), every further line one Set-Cookie field. Accepted
// cookies go into a cookie store with a fixed clock; what the store then sends back must be
// cookies it holds, and a parsed cookie always has a name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/URL.h"

namespace net = portico::platform::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t newline = text.find('\n');
  std::optional<net::URL> url = net::URL::parse(text.substr(0, newline));
  if (!url || !(url->hasScheme("http") || url->hasScheme("https"))) {
    url = net::URL::parse("http://www.example.com/a/b?c=d");
  }
  const portico::base::Date now{1700000000.0};

  net::HTTPHeaderFields headers;
  std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (std::optional<net::HTTPCookie> cookie = net::HTTPCookie::parseSetCookie(line, *url, now)) {
      PORTICO_CHECK(!cookie->name.empty());
      static_cast<void>(cookie->matchesURL(*url));
    }
    headers.append("Set-Cookie", line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  net::CookieStorage storage([now] { return now; });
  std::vector<net::HTTPCookie> parsed = storage.setCookiesFromResponseHeaders(headers, *url);
  for (const net::HTTPCookie& cookie : parsed) PORTICO_CHECK(!cookie.name.empty());
  std::vector<net::HTTPCookie> sent = storage.cookiesForURL(*url);
  PORTICO_CHECK(sent.size() <= storage.cookies().size());
  for (const net::HTTPCookie& cookie : sent) PORTICO_CHECK(!cookie.isExpired(now));
  static_cast<void>(storage.cookieHeaderForURL(*url));
  static_cast<void>(net::HTTPCookie::requestHeaderFieldsWithCookies(sent));
  return 0;
}
