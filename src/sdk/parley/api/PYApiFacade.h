#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace portico::sdk::parley {

// The Parley SDK's contract with the rest of the application: registration at launch and the
// replies of the Parley application to URLs it opened us with. The Parley SDK supplies the real
// facade (installed by the application's launcher); until it is installed the application runs
// without it. Header only. Main thread only.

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

// An authorization reply, as the application delegate hands it to the login plug-in.
struct SendAuthResp {
  int errCode = 0;  // 0 success, -2 user cancelled, -4 user refused
  std::string errStr;
  std::string code;  // the authorization code (on success)
  std::string state;
};

// One Parley reply: share, pay or authorization.
using PYResp = std::variant<SendMessageToPYResp, PayResp, SendAuthResp>;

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

}  // namespace portico::sdk::parley
