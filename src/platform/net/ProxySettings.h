#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Result.h"
#include "platform/net/URL.h"

namespace portico::platform::net {

// One entry of a proxy list, in the order it is to be tried.
struct ProxyEntry {
  enum class Type { kDirect, kHTTP, kSOCKS, kAutoConfigurationURL };
  Type type = Type::kDirect;
  std::string host;
  int port = 0;
  std::string autoConfigurationURL;  // kAutoConfigurationURL: where the PAC script is
  // The credentials the settings give for the proxy ("http://user:password@host:port"), decoded;
  // empty when none.
  std::string user;
  std::string password;

  bool operator==(const ProxyEntry&) const = default;
};

// Where the system says a URL's requests go. Thread-safe.
class ProxySettings {
 public:
  virtual ~ProxySettings() = default;
  // The proxies for `url`, first to try first: an HTTP or SOCKS proxy, a PAC script to run, or
  // nothing (an empty list: connect directly). Loopback addresses never go through a system
  // proxy. Fails when the settings cannot be read or do not parse, or the proxy the URL takes is
  // set to what is not one (the other schemes' lookups unaffected).
  virtual base::Result<std::vector<ProxyEntry>> proxiesForURL(const URL& url) = 0;

  // The Linux settings, the one place every client of this program (pages, the URL loader, the
  // HTTP engine) takes its proxy from: the proxy environment variables when any is set (see
  // fromEnvironment), else GNOME's "org.gnome.system.proxy" settings when that schema is
  // installed, else none.
  static std::shared_ptr<ProxySettings> system();
  // The Linux settings as system() reads them, with `environment` (variable name to value) in
  // place of this process's environment: what a program started with those variables follows.
  static std::shared_ptr<ProxySettings> system(
      const std::map<std::string, std::string>& environment);
  // The environment rules over `environment` (variable name to value), for tests and for
  // system(). For an http URL http_proxy, then HTTP_PROXY; for https https_proxy, then
  // HTTPS_PROXY; else all_proxy, then ALL_PROXY; no_proxy, then NO_PROXY, lists the hosts (and
  // domains) reached directly. The upper-case HTTP_PROXY does not count when REQUEST_METHOD is set
  // in `environment`: a program run as a CGI script finds its client's "Proxy:" request header in
  // HTTP_PROXY, and would send its requests wherever the client says.
  static base::Result<std::vector<ProxyEntry>> fromEnvironment(
      const std::map<std::string, std::string>& environment, const URL& url);

  // The proxy variables of this process's environment that are set (not empty), each name as
  // getenv() finds it, and REQUEST_METHOD: what system() reads.
  static std::map<std::string, std::string> systemEnvironment();
};

// The environment rules of fromEnvironment() as a client that takes one proxy per scheme and a
// list of hosts to reach directly needs them (WebKit's network session): the proxy URI (see
// proxyURI) for http and for https addresses (empty: connect directly), and the no_proxy list's
// hosts and domains, with the loopback names. Nullopt when no proxy variable is set in
// `environment`, where the desktop's settings decide. Fails when a proxy does not parse.
struct SchemeProxies {
  std::string http;
  std::string https;
  std::vector<std::string> directHosts;
};
base::Result<std::optional<SchemeProxies>> schemeProxiesFromEnvironment(
    const std::map<std::string, std::string>& environment);

// The desktop's proxy settings (GNOME's "org.gnome.system.proxy", read through this process's own
// settings backend) as a client that takes one proxy per scheme needs them: for the manual mode,
// `proxies` holds the proxy URI for http and for https addresses (the scheme's own proxy, else
// the SOCKS one) and the hosts the settings leave out, with the loopback names; for the automatic
// mode, `autoConfigurationURL` names the PAC script, which such a client cannot run. Neither when
// the settings name no proxy (no schema, mode "none"). A scheme whose proxy's setting is bad (a
// port out of range) gets none, and `problems` says why; the other keeps its own. Fails when the
// settings cannot be read or name an unknown mode. The proxy environment variables are not looked
// at (see schemeProxiesFromEnvironment).
struct DesktopSchemeProxies {
  std::optional<SchemeProxies> proxies;
  std::string autoConfigurationURL;
  std::vector<std::pair<std::string, base::Error>> problems;  // "http" or "https", and why
};
base::Result<DesktopSchemeProxies> schemeProxiesFromDesktop();

// Parses a PAC answer ("PROXY host:port; SOCKS host:port; DIRECT") into a proxy list; DIRECT is
// an entry of type kDirect. Unknown or malformed items are skipped.
std::vector<ProxyEntry> parsePACAnswer(std::string_view answer);

// The proxy variables fromEnvironment() reads, and REQUEST_METHOD, which it looks at.
inline constexpr const char* kProxyEnvironmentVariables[] = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",   "all_proxy",
    "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "REQUEST_METHOD"};

// The proxy `entry` as a URI ("http://[user:password@]host:port", "socks5://host:port",
// "direct://"), the form GIO's and curl's proxy settings take; its PAC address for a PAC entry.
std::string proxyURI(const ProxyEntry& entry);

// The proxy `value` (a proxy variable's, or a URI such as proxyURI gives) as a message or a log
// line may show it: without the user name and password it may carry, however malformed it is
// ("http://user:password@host:port" and "user:pass/word@host:port" show as "http://host:port" and
// "host:port").
std::string proxyWithoutCredentials(std::string_view value);

// True for "localhost" and loopback address literals (127.0.0.0/8, ::1): a host that names the
// machine's loopback itself. Such a host never goes through a system proxy; it is the one way a
// page reaches the loopback through the web view's host filter, and a page of it may call the
// plug-ins. The one test of it for all of these.
bool isLoopbackHost(std::string_view host);

// The proxy-settings error (code 6 of the engine's domain carries it as its reason).
base::Error proxySettingsError(std::string_view reason);

}  // namespace portico::platform::net
