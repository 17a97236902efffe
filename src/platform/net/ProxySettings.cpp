/*
 * Turns proxy settings written as text, in environment variables or in the answer of a PAC script,
 * into proxy entries or proxy URIs. For the environment, a variable is chosen by scheme and then
 * parsed; one function applies the exceptions itself for a given URL, the other returns them as a
 * list beside the URIs of both schemes. An environment value that does not parse is an error,
 * whereas a bad item in a PAC answer is skipped and the rest still count.
 */
#include "platform/net/ProxySettings.h"

#include <algorithm>

#include "base/Text.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform::net {
namespace {

std::string_view trim(std::string_view s) { return base::text::trim(s, base::text::kSpaceAndTab); }

// The error of a proxy variable's `value` that does not parse.
base::Error unparsedProxyError(std::string_view value) {
  return proxySettingsError("the proxy \"" + proxyWithoutCredentials(trim(value)) +
                            "\" does not parse");
}

// Either spelling of an environment variable, lower case first. A CGI program's HTTP_PROXY is its
// client's "Proxy:" header, never the machine's setting.
std::optional<std::string> variable(const std::map<std::string, std::string>& env,
                                    const std::string& lower) {
  const std::string upper = base::text::toUpper(lower);
  // A web server sets REQUEST_METHOD for a CGI program, so its presence marks one. The lower-case
  // http_proxy still counts there, since request headers arrive under upper-case names.
  const bool cgi = env.contains("REQUEST_METHOD");
  for (const std::string& name : {lower, upper}) {
    if (cgi && name == "HTTP_PROXY") continue;
    auto it = env.find(name);
    // An empty variable counts as unset, so the search goes on to the other spelling.
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// "host", "host:port", "scheme://[user@]host[:port][/]"; the scheme picks HTTP or SOCKS.
std::optional<ProxyEntry> parseProxyValue(std::string_view value) {
  std::string text(trim(value));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  std::optional<URL> url = URL::parse(text);
  if (!url || url->host().empty()) return std::nullopt;
  std::string scheme = base::text::toLower(url->scheme());
  ProxyEntry e;
  if (scheme == "http" || scheme == "https") {
    e.type = ProxyEntry::Type::kHTTP;
    // An https proxy gets the same entry type as an http one; the scheme only decides the port
    // used when none is written.
    e.port = url->port().value_or(scheme == "https" ? 443 : 80);
  } else if (scheme.rfind("socks", 0) == 0) {
    // Any scheme that begins with "socks" lands here, "socks5h" for example, and the entry does
    // not keep which one it was.
    e.type = ProxyEntry::Type::kSOCKS;
    e.port = url->port().value_or(1080);
  } else {
    return std::nullopt;
  }
  // A written port 0 is refused here, because the defaults above replace only a missing port.
  if (e.port <= 0 || e.port > 65535) return std::nullopt;
  e.host = url->host();
  e.user = url->user();
  e.password = url->password();
  return e;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (base::text::equalsIgnoringCase(host, "localhost")) return true;
  if (auto a = SocketAddress::parse(host, 0)) return a->isLoopback();
  return false;
}

std::string proxyURI(const ProxyEntry& entry) {
  switch (entry.type) {
    case ProxyEntry::Type::kDirect:
      return "direct://";
    case ProxyEntry::Type::kAutoConfigurationURL:
      return entry.autoConfigurationURL;
    case ProxyEntry::Type::kHTTP:
    case ProxyEntry::Type::kSOCKS:
      break;
  }
  // SOCKS entries are written as "socks5", whatever SOCKS version their source named.
  std::string uri = entry.type == ProxyEntry::Type::kHTTP ? "http://" : "socks5://";
  // One non-empty part is enough to write both, so the user "ann" without a password gives
  // "ann:@".
  if (!entry.user.empty() || !entry.password.empty()) {
    // Only unreserved characters and sub-delimiters other than ':' may stand in the user info.
    constexpr std::string_view kDelimiters = ":/?#[]@";
    uri += base::text::percentEscape(entry.user, kDelimiters) + ":" +
           base::text::percentEscape(entry.password, kDelimiters) + "@";
  }
  uri += bracketedHost(entry.host);
  return uri + ":" + std::to_string(entry.port);
}

std::string proxyWithoutCredentials(std::string_view value) {
  // All up to the last '@' after the scheme goes, since a password may hold any character.
  size_t from = value.find("://");
  const bool scheme = from != std::string_view::npos && from > 0 &&
                      std::all_of(value.begin(), value.begin() + from, [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                      });
  from = scheme ? from + 3 : 0;
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(value);
  return std::string(value.substr(0, from)).append(value.substr(at + 1));
}

base::Error proxySettingsError(std::string_view reason) {
  return base::Error::withDescription(
      "kCFErrorDomainCFNetwork", 310,
      "The proxy settings could not be read: " + std::string(reason));
}

namespace {

// The no_proxy list's items, lower case, without a leading dot or a port ("*" stays "*").
std::vector<std::string> directHostsOf(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  std::optional<std::string> noProxy = variable(env, "no_proxy");
  if (!noProxy) return out;
  std::string_view list = *noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = base::text::toLower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item.front() == '.') item.erase(0, 1);
    // Only an item with exactly one colon loses what follows it: "site.test:8080" becomes
    // "site.test", while an IPv6 address such as "::1" stays whole.
    if (size_t colon = item.rfind(':'); colon != std::string::npos && item.find(':') == colon) {
      item.erase(colon);  // a port in the list applies to every port
    }
    // Items such as "." or ":80" are empty by now. Kept, an empty item would match every host that
    // ends in a dot.
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// The proxy variable that counts for addresses of `scheme`.
std::optional<std::string> proxyVariableFor(const std::map<std::string, std::string>& env,
                                            std::string_view scheme) {
  // The comparison is exact, so `scheme` must come in lower case. Every scheme but "https" uses
  // http_proxy, and all_proxy is asked only when the specific variable gives nothing.
  std::optional<std::string> value =
      variable(env, scheme == "https" ? "https_proxy" : "http_proxy");
  return value ? value : variable(env, "all_proxy");
}

}  // namespace

base::Result<std::vector<ProxyEntry>> ProxySettings::fromEnvironment(
    const std::map<std::string, std::string>& env, const URL& url) {
  std::optional<std::string> value = proxyVariableFor(env, base::text::toLower(url.scheme()));
  // An empty list means that no proxy applies. The exceptions come before the parsing, so a
  // malformed variable is no error for a host that would not use it.
  if (!value || isLoopbackHost(url.host())) return std::vector<ProxyEntry>();
  const std::string host = base::text::toLower(url.host());
  for (const std::string& item : directHostsOf(env)) {
    if (item == "*" || host == item ||
        (host.size() > item.size() && host.ends_with(item) &&
         host[host.size() - item.size() - 1] == '.')) {
      return std::vector<ProxyEntry>();
    }
  }
  std::optional<ProxyEntry> proxy = parseProxyValue(*value);
  if (!proxy) return unparsedProxyError(*value);
  return std::vector<ProxyEntry>{*proxy};
}

base::Result<std::optional<SchemeProxies>> schemeProxiesFromEnvironment(
    const std::map<std::string, std::string>& env) {
  SchemeProxies out;
  bool any = false;
  for (auto [scheme, uri] : {std::pair{"http", &out.http}, std::pair{"https", &out.https}}) {
    std::optional<std::string> value = proxyVariableFor(env, scheme);
    if (!value) continue;
    any = true;
    std::optional<ProxyEntry> proxy = parseProxyValue(*value);
    // One malformed variable fails the whole call, even when the other scheme's value parsed.
    if (!proxy) return unparsedProxyError(*value);
    *uri = proxyURI(*proxy);
  }
  // With no proxy variable for either scheme the result is empty, even if no_proxy is set.
  if (!any) return std::optional<SchemeProxies>();
  out.directHosts = directHostsOf(env);
  // No host is known here to test with isLoopbackHost(), so the loopback names and networks join
  // the list as items.
  for (const char* loopback : {"localhost", "127.0.0.0/8", "::1"}) {
    out.directHosts.emplace_back(loopback);
  }
  return std::optional<SchemeProxies>(std::move(out));
}

// Entries keep the order of the answer: "FOO a:1; PROXY proxy.test:8080; DIRECT" gives the HTTP
// proxy, then the direct entry. The result is empty when no item is usable.
std::vector<ProxyEntry> parsePACAnswer(std::string_view answer) {
  std::vector<ProxyEntry> out;
  while (!answer.empty()) {
    size_t semicolon = answer.find(';');
    std::string_view item = trim(answer.substr(0, semicolon));
    answer =
        semicolon == std::string_view::npos ? std::string_view() : answer.substr(semicolon + 1);
    size_t space = item.find_first_of(" \t");
    std::string kind = base::text::toUpper(item.substr(0, space));
    // DIRECT needs no target, so it is handled before the test that drops items without one.
    if (kind == "DIRECT") {
      out.push_back(ProxyEntry{});
      continue;
    }
    if (space == std::string_view::npos) continue;
    std::string_view target = trim(item.substr(space));
    ProxyEntry e;
    if (kind == "PROXY" || kind == "HTTP" || kind == "HTTPS") {
      e.type = ProxyEntry::Type::kHTTP;
    } else if (kind == "SOCKS" || kind == "SOCKS5" || kind == "SOCKS4") {
      e.type = ProxyEntry::Type::kSOCKS;
    } else {
      continue;
    }
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
    // gives "::1" and 8080. An item without a port is dropped, as no default applies here.
    size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string host(target.substr(0, colon));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    std::string_view portText = target.substr(colon + 1);
    // Read digit by digit, stopping at the first that is not one or once the port is past the
    // largest there is, so that no answer can make the number overflow.
    int port = 0;
    bool digits = !portText.empty();
    for (char c : portText) {
      // A digit is added only while the port is at most 65535, so it cannot pass 655359. "99999"
      // runs through the loop and is refused by the range test after it.
      if (c < '0' || c > '9' || port > 65535) {
        digits = false;
        break;
      }
      port = port * 10 + (c - '0');
    }
    if (!digits || port <= 0 || port > 65535) continue;
    e.host = host;
    e.port = port;
    out.push_back(e);
  }
  return out;
}

}  // namespace portico::platform::net
