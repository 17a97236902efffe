#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Value.h"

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

// The requests the plug-ins hand to the SDK (in a namespace of their own: the SDK's own request
// classes carry the same names).
namespace api {

// The content of a share, as the sharing plug-in fills it. An absent text or byte buffer is
// nullopt; an empty one is present (the SDK applies Parley's limits when it packs the request).
struct PYImageObject {
  std::optional<base::Bytes> imageData;
  std::optional<std::string> imageUrl;
};
struct PYMusicObject {
  std::optional<std::string> musicUrl, musicDataUrl, musicLowBandDataUrl, musicLowBandUrl;
};
struct PYWebpageObject {
  std::optional<std::string> webpageUrl;
};
struct PYVideoObject {
  std::optional<std::string> videoUrl, videoLowBandUrl;
};
// A media message: title, description, thumbnail (JPEG bytes) and at most one media object.
struct PYMediaMessage {
  std::optional<std::string> title, description;
  std::optional<base::Bytes> thumbData;
  std::variant<std::monostate, PYImageObject, PYMusicObject, PYWebpageObject, PYVideoObject>
      mediaObject;
};
// A share request: a text (bText true) or a media message, to scene 0 or 1.
struct SendMessageToPYReq {
  bool bText = false;
  int32_t scene = 0;
  std::optional<std::string> text;
  std::optional<PYMediaMessage> message;
};
// A payment order.
struct PayReq {
  std::optional<std::string> openID, partnerId, prepayId, package, nonceStr, sign;
  uint32_t timeStamp = 0;
};
// An authorization request; `state` comes back unchanged in the reply.
struct SendAuthReq {
  std::optional<std::string> scope, state;
};
// One request to the Parley application.
using PYReq = std::variant<SendMessageToPYReq, PayReq, SendAuthReq>;

}  // namespace api

class PYApiFacade {
 public:
  virtual ~PYApiFacade() = default;
  // True when the Parley application can be opened for the registered application id.
  virtual bool isPYAppInstalled() const = 0;
  // Hands a request to the Parley application; false when it was refused (the plug-ins do not
  // look). The outcome comes back later as a reply through handleOpenURL().
  virtual bool sendReq(const api::PYReq& request) = 0;
  // Registers the application's Parley application id; true when the Parley client accepted it.
  virtual bool registerApp(std::string_view appId) = 0;
  // Offers a URL (its text) opened in the application; a Parley reply is delivered to
  // `delegate`. True when the SDK took the URL (the application ignores the answer).
  virtual bool handleOpenURL(std::string_view url, const PYApiDelegate& delegate) = 0;
};

}  // namespace portico::sdk::parley
