#include "platform/webview/webkitgtk/NetworkSessionFilter.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/HostPatterns.h"
#include "platform/webview/webkitgtk/HostFilterProxy.h"

namespace portico::platform {
namespace {

constexpr const char* kKey = "portico-network-session-filter";

// What a session's filter lets through (every host until a list is added); read on the filter's
// thread, added to on the main one.
class AllowedHosts {
 public:
  bool allows(std::string_view host, uint16_t port) const {
    std::lock_guard lock(mutex_);
    if (!restricted_) return true;
    if (host == "127.0.0.1" && std::find(ports_.begin(), ports_.end(), port) != ports_.end()) {
      return true;
    }
    return std::any_of(lists_.begin(), lists_.end(),
                       [host](const auto& list) { return list->allowsHost(host); });
  }

  // Adds `hosts` and `port` (none when 0), unless already there: views come and go with the
  // same list.
  void add(std::shared_ptr<const net::HostPatterns> hosts, uint16_t port) {
    std::lock_guard lock(mutex_);
    restricted_ = true;
    bool known = std::any_of(lists_.begin(), lists_.end(), [&hosts](const auto& list) {
      return list->allowAll() == hosts->allowAll() && list->expressions() == hosts->expressions();
    });
    if (!known) lists_.push_back(std::move(hosts));
    if (port != 0 && std::find(ports_.begin(), ports_.end(), port) == ports_.end()) {
      ports_.push_back(port);
    }
  }

 private:
  mutable std::mutex mutex_;  // guards restricted_, lists_ and ports_
  bool restricted_ = false;
  std::vector<std::shared_ptr<const net::HostPatterns>> lists_;
  std::vector<uint16_t> ports_;
};

// A session's filter, kept on its website data manager and destroyed with it.
struct SessionFilter {
  std::shared_ptr<AllowedHosts> allowed = std::make_shared<AllowedHosts>();
  // The open restricted pages' observers, in the order they were restricted.
  std::vector<std::pair<uint64_t, NetworkSessionFilter::Observer>> observers;
  // Last, so that it stops (and calls nothing more) before the rest goes.
  std::unique_ptr<HostFilterProxy> proxy;

  void tell(const std::string& address) const {
    if (!observers.empty() && observers.back().second) observers.back().second(address);
  }
};

SessionFilter* filterOf(WebKitWebContext* context) {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  return static_cast<SessionFilter*>(g_object_get_data(G_OBJECT(manager), kKey));
}

// Sends every connection of `manager`'s session to the proxy at `address`.
void useProxy(WebKitWebsiteDataManager* manager, const std::string& address) {
  WebKitNetworkProxySettings* settings =
      webkit_network_proxy_settings_new(address.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

// A proxy no connection reaches: port 0 takes none.
constexpr const char* kNowhere = "socks5://127.0.0.1:0";

}  // namespace

base::Status NetworkSessionFilter::start(WebKitWebContext* context) {
  if (filterOf(context) != nullptr) return {};
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  auto made = std::make_unique<SessionFilter>();
  SessionFilter* told = made.get();
  base::Result<std::unique_ptr<HostFilterProxy>> proxy = HostFilterProxy::start(
      [allowed = made->allowed](std::string_view host, uint16_t port) {
        return allowed->allows(host, port);
      },
      [told](const std::string& address) { told->tell(address); });
  if (!proxy.ok()) {
    useProxy(manager, kNowhere);
    return proxy.error();
  }
  made->proxy = std::move(*proxy);
  useProxy(manager, made->proxy->address());
  g_object_set_data_full(G_OBJECT(manager), kKey, made.release(),
                         [](gpointer data) { delete static_cast<SessionFilter*>(data); });
  return {};
}

base::Status NetworkSessionFilter::add(WebKitWebContext* context, uint64_t page,
                                       std::shared_ptr<const net::HostPatterns> hosts,
                                       uint16_t endpointPort, Observer observer) {
  PORTICO_TRY(start(context));
  SessionFilter* filter = filterOf(context);
  filter->allowed->add(std::move(hosts), endpointPort);
  forget(context, page);
  filter->observers.emplace_back(page, std::move(observer));
  return {};
}

void NetworkSessionFilter::forget(WebKitWebContext* context, uint64_t page) {
  SessionFilter* filter = filterOf(context);
  if (filter == nullptr) return;
  std::erase_if(filter->observers, [page](const auto& entry) { return entry.first == page; });
}

std::optional<base::Error> NetworkSessionFilter::failureFor(WebKitWebContext* context,
                                                            const net::URL& url) {
  SessionFilter* filter = filterOf(context);
  if (filter == nullptr || !filter->proxy) return std::nullopt;
  return filter->proxy->failureFor(url);
}

}  // namespace portico::platform
