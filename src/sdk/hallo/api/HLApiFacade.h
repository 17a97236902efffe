#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Value.h"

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

// The content of a share, as the sharing plug-in fills it. An absent text or byte buffer is
// nullopt; an empty one is present (the SDK applies Hallo's limits to both).
struct HLImageObject {
  std::optional<base::Bytes> imageData;
  std::optional<std::string> imageUrl;
};
struct HLMusicObject {
  std::optional<std::string> musicUrl, musicLowBandUrl, musicDataUrl, musicLowBandDataUrl;
};
struct HLWebpageObject {
  std::optional<std::string> webpageUrl;
};
struct HLVideoObject {
  std::optional<std::string> videoUrl, videoLowBandUrl;
};
// A media message: title, description, thumbnail (JPEG bytes) and at most one media object.
struct HLMediaMessage {
  std::optional<std::string> title, description;
  std::optional<base::Bytes> thumbData;
  std::variant<std::monostate, HLImageObject, HLMusicObject, HLWebpageObject, HLVideoObject>
      mediaObject;
};
// A share request: a text (bText true) or a media message, to scene 0 or 1.
struct SendMessageToHLReq {
  bool bText = false;
  int32_t scene = 0;
  std::optional<std::string> text;
  std::optional<HLMediaMessage> message;
};

class HLApiFacade {
 public:
  virtual ~HLApiFacade() = default;
  // Registers the application's Hallo application id. The answer is advisory.
  virtual bool registerApp(std::string_view appId) = 0;
  // True when Hallo is installed (its "hallo" scheme can be opened).
  virtual bool isHLAppInstalled() = 0;
  // Hands a share to Hallo: the request goes on the general pasteboard and Hallo is opened. False
  // when the request breaks Hallo's limits, no application id is registered or Hallo cannot be
  // opened; Hallo's answer comes later through handleOpenURL(). Never raises.
  virtual bool sendReq(const SendMessageToHLReq& request) = 0;
  // Offers a URL (its text) opened in the application; when it is a Hallo reply the SDK calls
  // `delegate` (before returning or later on the main run loop). True when the SDK took the URL.
  virtual bool handleOpenURL(std::string_view url, const HLApiDelegate& delegate) = 0;
};

}  // namespace portico::sdk::hallo
