#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace portico::sdk::koko_message {

// The Koko message SDK's contract with the rest of the application: the replies of the Koko
// application to URLs it opened us with. The SDK supplies the real facade (installed by the
// application's launcher); until it is installed the application runs without it. Header only.
// Main thread only (the Koko SDKs require it).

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

}  // namespace portico::sdk::koko_message
