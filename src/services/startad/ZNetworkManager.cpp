/*
 * Sends one form post and collects the response body in memory. doPostWithData starts the load and
 * sets self_, the connection's callbacks fill receiveData_, and finish hands either the body or an
 * error to the delegate. The delegate must be set before the outcome arrives, since finish takes
 * it away as it delivers.
 */
#include "services/startad/ZNetworkManager.h"

#include <utility>

#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/runloop/RunLoop.h"

namespace portico::services::startad {

std::shared_ptr<ZNetworkManager> ZNetworkManager::create(StartAdServices services) {
  return std::shared_ptr<ZNetworkManager>(new ZNetworkManager(std::move(services)));
}

ZNetworkManager::ZNetworkManager(StartAdServices services) : services_(std::move(services)) {}

// Defined here because the header only forward-declares URLConnection, and destroying the
// unique_ptr needs the complete type.
ZNetworkManager::~ZNetworkManager() = default;

void ZNetworkManager::doPostWithData(const base::Dictionary& data) {
  // A post that is running, or whose address error is still queued, makes a second call do
  // nothing.
  if (self_) return;
  self_ = shared_from_this();
  const base::Value* urlValue = data.find("url");
  std::optional<std::string_view> urlText = urlValue ? urlValue->asString() : std::nullopt;
  std::optional<platform::net::URL> url =
      urlText ? platform::net::URL::parse(*urlText) : std::nullopt;
  if (!url || !url->isAbsolute()) {
    base::Error error =
        platform::net::makeURLError(platform::net::kURLErrorBadURL, urlText.value_or(""));
    // The closure holds its own copy of the error, because finish takes a pointer and the local is
    // gone by the time the loop runs it.
    services_.mainRunLoop->post([self = shared_from_this(), error] { self->finish(&error); });
    return;
  }
  const base::Value* paraValue = data.find("para");
  std::optional<std::string_view> para = paraValue ? paraValue->asString() : std::nullopt;
  platform::net::URLRequest request(*url);
  request.setHTTPMethod("POST");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  // A "para" of "0A1F" gives the body "para=0A1F". A missing one is no error: "para=" is sent with
  // nothing after it.
  request.setHTTPBody("para=" + std::string(para.value_or("")));
  // The ad list is kept in memory: a server past the limits fails the request as a network
  // failure does.
  request.applyInMemoryDefaults();

  // self_ alone keeps the object alive during the load; weak captures avoid an ownership cycle
  // through connection_.
  std::weak_ptr<ZNetworkManager> weak = weak_from_this();
  platform::net::URLConnectionDelegate delegate;
  delegate.didReceiveResponse = [weak](const platform::net::URLResponse&) {
    // Only the last response's body counts.
    if (auto self = weak.lock()) self->receiveData_.clear();
  };
  delegate.didReceiveData = [weak](std::span<const uint8_t> bytes) {
    if (auto self = weak.lock())
      self->receiveData_.insert(self->receiveData_.end(), bytes.begin(), bytes.end());
  };
  delegate.didFinishLoading = [weak] {
    if (auto self = weak.lock()) self->finish(nullptr);
  };
  delegate.didFailWithError = [weak](const base::Error& error) {
    if (auto self = weak.lock()) self->finish(&error);
  };
  connection_ = services_.urlLoader->start(request, std::move(delegate));
}

void ZNetworkManager::finish(const base::Error* error) {
  // Kept alive to the end of this call, which may come from the connection's own callback.
  std::shared_ptr<ZNetworkManager> keep = std::move(self_);
  // With delegate_ emptied, a second outcome would find no callback to run.
  ZNetworkManagerDelegate delegate = std::move(delegate_);
  delegate_ = {};
  if (error != nullptr) {
    if (delegate.zNetWorkCallBackByError) {
      delegate.zNetWorkCallBackByError(
          base::Dictionary::make({{"ERROR_DESC", error->localizedDescription()}}));
    }
  } else if (delegate.zNetWorkCallBackByLoaded) {
    // The receiver gets a reference to the member, which keep holds valid during the call; it must
    // copy the bytes to use them after the object is gone. After an error, bytes already received
    // are not delivered.
    delegate.zNetWorkCallBackByLoaded(receiveData_);
  }
}

}  // namespace portico::services::startad
