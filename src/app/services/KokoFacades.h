#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace portico::app::services {

// The Koko SDKs as the application delegate uses them. The Koko Open API SDK and the Koko message
// SDK supply the real ones through adapters; until they are installed the application runs
// without them. Main thread only (the Koko SDKs require it).

// The Koko Open API: the application's Koko id is registered by making a session object, which
// the application does not keep.
class ZuzurivOAuthFacade {
 public:
  virtual ~ZuzurivOAuthFacade() = default;
  // Makes a session object for `appId` (registering the id with the Koko platform) and lets it
  // go at once.
  virtual void initWithAppId(std::string_view appId) = 0;
};

// A Koko share reply.
struct SendMessageToKokoResp {
  std::string result;  // "0" = success
  std::string errorDescription;
};

// What the Koko message SDK tells its delegate about a URL it handled. Members are optional.
struct KokoApiInterfaceDelegate {
  std::function<void()> onReq;
  std::function<void(const SendMessageToKokoResp& response)> onResp;
};

// The Koko message SDK's URL handling.
class KokoApiInterfaceFacade {
 public:
  virtual ~KokoApiInterfaceFacade() = default;
  // Offers a URL (its text) opened in the application; a Koko reply is delivered to `delegate`.
  // True when the SDK took the URL (the application ignores the answer).
  virtual bool handleOpenURL(std::string_view url, const KokoApiInterfaceDelegate& delegate) = 0;
};

}  // namespace portico::app::services
