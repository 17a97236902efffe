#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "container/ServicePlugins.h"

namespace portico::app::services {

// The Parley SDK as the application delegate uses it: registration at launch and the replies of
// the Parley application to URLs it opened us with. The Parley SDK supplies the real one through
// an adapter; until it is installed the application runs without it. Main thread only.

// A share reply.
struct SendMessageToPYResp {
  int errCode = 0;  // 0 = success
  std::string errStr;
};

// A pay reply.
struct PayResp {
  int errCode = 0;  // 0 success, -1 general error, -2 cancelled, -3 sending failed,
                    // -4 authorisation failed, -5 unsupported
  std::string returnKey;
  int type = 0;
};

// One Parley reply: share, pay or authorization (the authorization reply is handed on to the
// login plug-in as it is).
using PYResp = std::variant<SendMessageToPYResp, PayResp, container::SendAuthResp>;

// What the Parley SDK tells its delegate about a URL it handled. Members are optional.
struct PYApiDelegate {
  std::function<void()> onReq;
  std::function<void(const PYResp& response)> onResp;
};

class PYApiFacade {
 public:
  virtual ~PYApiFacade() = default;
  // Registers the application's Parley application id; true when the Parley client accepted it.
  virtual bool registerApp(std::string_view appId) = 0;
  // Offers a URL (its text) opened in the application; a Parley reply is delivered to
  // `delegate`. True when the SDK took the URL (the application ignores the answer).
  virtual bool handleOpenURL(std::string_view url, const PYApiDelegate& delegate) = 0;
};

}  // namespace portico::app::services
