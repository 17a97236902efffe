/*
 * Answers every proxy question from scripted state and logs its URL first, so failed questions are
 * recorded too.
 */
#include "platform/net/fake/FakeProxySettings.h"

namespace portico::platform::net {

base::Result<std::vector<ProxyEntry>> FakeProxySettings::proxiesForURL(const URL& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  asked_.push_back(url.absoluteString());
  if (failing_) return proxySettingsError("scripted failure");
  return proxies_;
}

void FakeProxySettings::setProxies(std::vector<ProxyEntry> proxies) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxies_ = std::move(proxies);
}

// The failure wins over the list but leaves it stored, so switching it off brings the same proxies
// back.
void FakeProxySettings::setFailing(bool failing) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = failing;
}

std::vector<std::string> FakeProxySettings::askedURLs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return asked_;
}

}  // namespace portico::platform::net
