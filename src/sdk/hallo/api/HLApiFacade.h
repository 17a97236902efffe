#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace portico::sdk::hallo {

// The Hallo SDK's contract with the rest of the application: what the container, the application
// delegate and the plug-ins ask of it, and the replies it hands back. The Hallo SDK supplies the
// real facade (installed by the application's launcher); until it is installed the application
// runs without it. Header only: nothing here names a container type. Main thread only.

// A Hallo share reply.
struct SendMessageToHLResp {
  int code = 0;  // 0 = success
  std::string errDescription;
};

// What the Hallo SDK tells its delegate about a URL it handled. Members are optional.
struct HLApiDelegate {
  // Hallo sent a request.
  std::function<void()> onReceiveRequest;
  // Hallo answered a share request. Replies of other kinds are not passed on.
  std::function<void(const SendMessageToHLResp& response)> onReceiveResponse;
};

class HLApiFacade {
 public:
  virtual ~HLApiFacade() = default;
  // Registers the application's Hallo application id. The answer is advisory.
  virtual bool registerApp(std::string_view appId) = 0;
  // Offers a URL (its text) opened in the application; when it is a Hallo reply the SDK calls
  // `delegate` (before returning or later on the main run loop). True when the SDK took the URL.
  virtual bool handleOpenURL(std::string_view url, const HLApiDelegate& delegate) = 0;
};

}  // namespace portico::sdk::hallo
