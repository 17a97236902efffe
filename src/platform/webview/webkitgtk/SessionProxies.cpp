/*
 * Chooses the proxies for a website data manager and installs them as its custom proxy settings.
 * The environment's proxies come first; only when it names none is the desktop asked, and then
 * only where WebKit's processes cannot read the desktop's settings themselves. When neither source
 * gives a set, the manager is left untouched. Failures end in a log line, as the caller gets no
 * result.
 */
#include "platform/webview/webkitgtk/SessionProxies.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/net/ProxySettings.h"
#include "platform/programs/ProgramEnvironment.h"

namespace portico::platform {
namespace {

// The desktop's proxies, where WebKit's processes cannot read them; none where they can, or the
// desktop names none WebKit could take (each problem logged once).
std::optional<net::SchemeProxies> desktopProxiesToHandOver() {
  if (helpersReadTheUsersSettings()) return std::nullopt;
  // Lasts for the whole process. Each test below checks its own condition before the exchange, so
  // a call with nothing to report leaves the flag unset.
  static bool told = false;
  base::Result<net::DesktopSchemeProxies> desktop = net::schemeProxiesFromDesktop();
  if (!desktop.ok()) {
    if (!std::exchange(told, true)) {
      base::log("WebView: " + desktop.error().localizedDescription() +
                "; pages outside the host filter connect directly.");
    }
    return std::nullopt;
  }
  if (!desktop->problems.empty() && !std::exchange(told, true)) {
    for (const auto& [scheme, problem] : desktop->problems) {
      base::log("WebView: " + problem.localizedDescription() + "; pages' " + scheme +
                " addresses outside the host filter connect directly.");
    }
  }
  if (!desktop->autoConfigurationURL.empty() && !std::exchange(told, true)) {
    base::log("WebView: the desktop's proxy auto-configuration script " +
              base::logURL(desktop->autoConfigurationURL) +
              " cannot run in WebKit's processes, which keep off the session bus that ends with "
              "the X server; pages outside the host filter connect directly.");
  }
  return desktop->proxies;
}

}  // namespace

void useTheProgramsProxies(WebKitWebsiteDataManager* manager) {
  base::Result<std::optional<net::SchemeProxies>> proxies =
      net::schemeProxiesFromEnvironment(net::ProxySettings::systemEnvironment());
  if (!proxies.ok()) {
    base::log("WebView: " + proxies.error().localizedDescription() +
              "; the pages use the desktop's proxy settings.");
    // Variables that cannot be read do not lead on to the desktop branch below: the manager keeps
    // the proxy mode it had.
    return;
  }
  std::optional<net::SchemeProxies> chosen = *proxies;
  if (!chosen) chosen = desktopProxiesToHandOver();
  if (!chosen) return;
  // The pointers borrow from the strings in chosen->directHosts, so chosen must stay unchanged
  // until the settings are built. The null marks the end of the list.
  std::vector<const char*> direct;
  for (const std::string& host : chosen->directHosts) direct.push_back(host.c_str());
  direct.push_back(nullptr);
  // No default proxy is given, so a scheme without an entry below connects directly.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, direct.data());
  if (!chosen->http.empty()) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", chosen->http.c_str());
  }
  if (!chosen->https.empty()) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", chosen->https.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  // The manager does not take ownership of the settings, so they are freed here.
  webkit_network_proxy_settings_free(settings);
}

}  // namespace portico::platform
