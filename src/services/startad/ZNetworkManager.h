#pragma once

#include <functional>
#include <memory>

#include "base/Error.h"
#include "base/Value.h"
#include "services/startad/StartAdServices.h"

namespace portico::platform::net {
class URLConnection;
}

namespace portico::services::startad {

// The receiver of a form post's outcome. The post owns its delegate (its functions may hold the
// receiver) until the outcome has been delivered, and lets go of it then.
struct ZNetworkManagerDelegate {
  // The body of the last response, whatever its status.
  std::function<void(const base::Bytes& data)> zNetWorkCallBackByLoaded;
  // {"ERROR_DESC": the failure's description}.
  std::function<void(const base::DictionaryRef& error)> zNetWorkCallBackByError;
};

// The advertisement request's form post: "para=<value>" as application/x-www-form-urlencoded to
// the address under "url". One object serves one post; while it runs the load keeps it alive.
// Main thread only: the outcome arrives on the main run loop, never from inside doPostWithData.
class ZNetworkManager : public std::enable_shared_from_this<ZNetworkManager> {
 public:
  static std::shared_ptr<ZNetworkManager> create(StartAdServices services);
  ZNetworkManager(const ZNetworkManager&) = delete;
  ZNetworkManager& operator=(const ZNetworkManager&) = delete;
  ~ZNetworkManager();

  // Posts "para=" + the text under "para" (UTF-8, sent as it stands: the DES hex text needs no
  // escaping) to the URL under "url". A missing or unusable address ends in the error callback.
  void doPostWithData(const base::Dictionary& data);

  const base::Bytes& receiveData() const { return receiveData_; }
  void setDelegate(ZNetworkManagerDelegate delegate) { delegate_ = std::move(delegate); }

 private:
  explicit ZNetworkManager(StartAdServices services);
  void finish(const base::Error* error);

  StartAdServices services_;
  base::Bytes receiveData_;
  ZNetworkManagerDelegate delegate_;
  std::unique_ptr<platform::net::URLConnection> connection_;
  std::shared_ptr<ZNetworkManager> self_;  // keeps the object alive while the post runs
};

}  // namespace portico::services::startad
