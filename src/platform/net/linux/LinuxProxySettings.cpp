// The system proxy settings on Linux: the environment, else GNOME's settings through GIO.
#include <gio/gio.h>

#include <unistd.h>

#include <cstdlib>
#include <string_view>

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

// GNOME's ignore-hosts: exact names, "*.suffix" / ".suffix" patterns and "*".
bool ignored(GSettings* s, const std::string& host) {
  gchar** list = g_settings_get_strv(s, "ignore-hosts");
  bool hit = false;
  for (gchar** p = list; p && *p && !hit; ++p) {
    std::string item = base::text::toLower(*p);
    if (item == "*") hit = true;
    if (item.rfind("*.", 0) == 0) item.erase(0, 1);
    if (!item.empty() && item.front() == '.') {
      hit = hit || host.ends_with(item) || host == item.substr(1);
    } else {
      hit = hit || host == item;
    }
  }
  g_strfreev(list);
  return hit;
}

class LinuxProxySettings final : public ProxySettings {
 public:
  base::Result<std::vector<ProxyEntry>> proxiesForURL(const URL& url) override {
    std::map<std::string, std::string> env = proxyEnvironment();
    // REQUEST_METHOD alone sets no proxy.
    if (env.size() > (env.contains("REQUEST_METHOD") ? 1u : 0u)) return fromEnvironment(env, url);
    if (isLoopbackHost(url.host())) return std::vector<ProxyEntry>();
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) return std::vector<ProxyEntry>();
    SettingsPtr settings(g_settings_new_full(schema, nullptr, nullptr));
    g_settings_schema_unref(schema);
    std::string mode = stringKey(settings.get(), "mode");
    if (mode == "none" || mode.empty()) return std::vector<ProxyEntry>();
    if (ignored(settings.get(), base::text::toLower(url.host()))) return std::vector<ProxyEntry>();
    if (mode == "auto") {
      std::string pac = stringKey(settings.get(), "autoconfig-url");
      if (pac.empty()) return std::vector<ProxyEntry>();
      ProxyEntry e;
      e.type = ProxyEntry::Type::kAutoConfigurationURL;
      e.autoConfigurationURL = pac;
      return std::vector<ProxyEntry>{e};
    }
    if (mode != "manual") return proxySettingsError("unknown proxy mode \"" + mode + "\"");
    bool https = base::text::equalsIgnoringCase(url.scheme(), "https");
    for (const char* child : {https ? "https" : "http", "socks"}) {
      SettingsPtr c(g_settings_get_child(settings.get(), child));
      std::string host = stringKey(c.get(), "host");
      int port = g_settings_get_int(c.get(), "port");
      if (host.empty() || port <= 0) continue;
      if (port > 65535) return proxySettingsError("bad proxy port");
      ProxyEntry e;
      e.type = std::string(child) == "socks" ? ProxyEntry::Type::kSOCKS : ProxyEntry::Type::kHTTP;
      e.host = host;
      e.port = port;
      return std::vector<ProxyEntry>{e};
    }
    return std::vector<ProxyEntry>();
  }
};

}  // namespace

std::map<std::string, std::string> ProxySettings::systemEnvironment() { return proxyEnvironment(); }

std::shared_ptr<ProxySettings> ProxySettings::system() {
  return std::make_shared<LinuxProxySettings>();
}

}  // namespace portico::platform::net
