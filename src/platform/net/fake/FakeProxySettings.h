#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/net/ProxySettings.h"

namespace portico::platform::net {

// Settings a test scripts: one list (or a failure) for every URL. Thread-safe.
class FakeProxySettings final : public ProxySettings {
 public:
  base::Result<std::vector<ProxyEntry>> proxiesForURL(const URL& url) override;
  void setProxies(std::vector<ProxyEntry> proxies);
  void setFailing(bool failing);
  // The URLs asked about so far.
  std::vector<std::string> askedURLs() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<ProxyEntry> proxies_;
  bool failing_ = false;
  std::vector<std::string> asked_;
};

}  // namespace portico::platform::net
