// The system proxy settings on Linux: the environment, else GNOME's settings through GIO.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/Result.h"
#include "base/Text.h"
#include "platform/net/ProxySettings.h"

namespace portico::platform::net {
namespace {

// The proxy variables set (and not empty), in both spellings, and REQUEST_METHOD, as getenv()
// finds them (the first of a name counts), read in one pass over the environment.
std::map<std::string, std::string> proxyEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (!name.ends_with("_proxy") && !name.ends_with("_PROXY") && name != "REQUEST_METHOD") {
      continue;
    }
    for (const char* known : kProxyEnvironmentVariables) {
      if (name == known) {
        env.try_emplace(std::string(name), std::string(text.substr(equals + 1)));
        break;
      }
    }
  }
  std::erase_if(env, [](const auto& variable) { return variable.second.empty(); });
  return env;
}

struct GObjectDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectDeleter>;

std::string stringKey(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

// One proxy of GNOME's settings: none where unset (no host, or port 0), else the proxy, or why
// its setting is not one (a port out of range), which fails only the lookups that take it.
using DesktopProxy = std::optional<base::Result<ProxyEntry>>;

// GNOME's proxy settings ("org.gnome.system.proxy"), as read once through this process's
// settings backend.
struct DesktopProxies {
  std::string mode;                  // "none", "manual", "auto" or another the user wrote
  std::string autoConfigurationURL;  // "auto": the PAC script's address
  // "manual": the proxies of http and https addresses, and the SOCKS one.
  DesktopProxy http, https, socks;
  std::vector<std::string> ignoreHosts;  // lower case, as the user wrote them
};

// The desktop's settings; nullopt when the schema is not installed.
base::Result<std::optional<DesktopProxies>> readDesktopProxies() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) return std::optional<DesktopProxies>();
  SettingsPtr settings(g_settings_new_full(schema, nullptr, nullptr));
  g_settings_schema_unref(schema);
  DesktopProxies desktop;
  desktop.mode = stringKey(settings.get(), "mode");
  desktop.autoConfigurationURL = stringKey(settings.get(), "autoconfig-url");
  gchar** list = g_settings_get_strv(settings.get(), "ignore-hosts");
  for (gchar** p = list; p && *p; ++p) desktop.ignoreHosts.push_back(base::text::toLower(*p));
  g_strfreev(list);
  for (auto [child, entry] : {std::pair{"http", &desktop.http}, std::pair{"https", &desktop.https},
                              std::pair{"socks", &desktop.socks}}) {
    SettingsPtr c(g_settings_get_child(settings.get(), child));
    std::string host = stringKey(c.get(), "host");
    const int port = g_settings_get_int(c.get(), "port");
    if (host.empty() || port == 0) continue;
    if (port < 0 || port > 65535) {
      *entry = proxySettingsError("the " + std::string(child) + " proxy's port " +
                                  std::to_string(port) + " is not a port");
      continue;
    }
    ProxyEntry e;
    e.type = std::string(child) == "socks" ? ProxyEntry::Type::kSOCKS : ProxyEntry::Type::kHTTP;
    e.host = std::move(host);
    e.port = port;
    *entry = std::move(e);
  }
  return std::optional<DesktopProxies>(std::move(desktop));
}

// GNOME's ignore-hosts: exact names, "*.suffix" / ".suffix" patterns and "*".
bool ignored(const std::vector<std::string>& ignoreHosts, const std::string& host) {
  bool hit = false;
  for (std::string item : ignoreHosts) {
    if (item == "*") hit = true;
    if (item.rfind("*.", 0) == 0) item.erase(0, 1);
    if (!item.empty() && item.front() == '.') {
      hit = hit || host.ends_with(item) || host == item.substr(1);
    } else {
      hit = hit || host == item;
    }
  }
  return hit;
}

class LinuxProxySettings final : public ProxySettings {
 public:
  // Reads this process's environment at each lookup, unless `environment` is given.
  explicit LinuxProxySettings(std::optional<std::map<std::string, std::string>> environment)
      : environment_(std::move(environment)) {}

  base::Result<std::vector<ProxyEntry>> proxiesForURL(const URL& url) override {
    std::map<std::string, std::string> env = environment_ ? *environment_ : proxyEnvironment();
    // REQUEST_METHOD alone sets no proxy.
    if (env.size() > (env.contains("REQUEST_METHOD") ? 1u : 0u)) return fromEnvironment(env, url);
    if (isLoopbackHost(url.host())) return std::vector<ProxyEntry>();
    PORTICO_TRY_ASSIGN(std::optional<DesktopProxies> desktop, readDesktopProxies());
    if (!desktop) return std::vector<ProxyEntry>();
    const std::string& mode = desktop->mode;
    if (mode == "none" || mode.empty()) return std::vector<ProxyEntry>();
    if (ignored(desktop->ignoreHosts, base::text::toLower(url.host()))) {
      return std::vector<ProxyEntry>();
    }
    if (mode == "auto") {
      if (desktop->autoConfigurationURL.empty()) return std::vector<ProxyEntry>();
      ProxyEntry e;
      e.type = ProxyEntry::Type::kAutoConfigurationURL;
      e.autoConfigurationURL = desktop->autoConfigurationURL;
      return std::vector<ProxyEntry>{e};
    }
    if (mode != "manual") return proxySettingsError("unknown proxy mode \"" + mode + "\"");
    const bool https = base::text::equalsIgnoringCase(url.scheme(), "https");
    const DesktopProxy& own = https ? desktop->https : desktop->http;
    const DesktopProxy& chosen = own ? own : desktop->socks;
    if (!chosen) return std::vector<ProxyEntry>();
    if (!chosen->ok()) return chosen->error();
    return std::vector<ProxyEntry>{**chosen};
  }

 private:
  const std::optional<std::map<std::string, std::string>> environment_;
};

}  // namespace

std::map<std::string, std::string> ProxySettings::systemEnvironment() { return proxyEnvironment(); }

std::shared_ptr<ProxySettings> ProxySettings::system() {
  return std::make_shared<LinuxProxySettings>(std::nullopt);
}

std::shared_ptr<ProxySettings> ProxySettings::system(
    const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> variables;
  for (const auto& [name, value] : environment) {
    for (const char* known : kProxyEnvironmentVariables) {
      if (name == known && !value.empty()) variables.emplace(name, value);
    }
  }
  return std::make_shared<LinuxProxySettings>(std::move(variables));
}

base::Result<DesktopSchemeProxies> schemeProxiesFromDesktop() {
  DesktopSchemeProxies out;
  PORTICO_TRY_ASSIGN(std::optional<DesktopProxies> desktop, readDesktopProxies());
  if (!desktop || desktop->mode == "none" || desktop->mode.empty()) return out;
  if (desktop->mode == "auto") {
    out.autoConfigurationURL = desktop->autoConfigurationURL;
    return out;
  }
  if (desktop->mode != "manual") {
    return proxySettingsError("unknown proxy mode \"" + desktop->mode + "\"");
  }
  SchemeProxies proxies;
  for (auto [scheme, own, uri] : {std::tuple{"http", &desktop->http, &proxies.http},
                                  std::tuple{"https", &desktop->https, &proxies.https}}) {
    const DesktopProxy& chosen = *own ? *own : desktop->socks;
    if (chosen && chosen->ok()) *uri = proxyURI(**chosen);
    if (chosen && !chosen->ok()) out.problems.emplace_back(scheme, chosen->error());
  }
  if (proxies.http.empty() && proxies.https.empty()) return out;
  for (const std::string& item : desktop->ignoreHosts) {
    // GNOME's "*.example.com" is the client's ".example.com"; "*" stays every host.
    proxies.directHosts.push_back(item.starts_with("*.") ? item.substr(1) : item);
  }
  for (const char* loopback : {"localhost", "127.0.0.0/8", "::1"}) {
    proxies.directHosts.emplace_back(loopback);
  }
  out.proxies = std::move(proxies);
  return out;
}

}  // namespace portico::platform::net
