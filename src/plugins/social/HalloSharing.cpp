/*
 * Turns the page's share options into Hallo SDK requests and answers the page's callback. A share
 * action stops with an error answer at the first check that fails, be it of its options or of
 * installed(). A text share goes straight to the SDK, and its callback id then stays in waiting_
 * until takeCallbackId() fetches it. The media shares collect a message and the files to read,
 * pass both to sendWithMedia(), and end in sendAndAnswer() once media_ has read the files.
 */
#include "plugins/social/HalloSharing.h"

#include <exception>

#include "base/Log.h"
#include "container/PluginResult.h"
#include "plugins/social/MediaShareParts.h"
#include "plugins/social/SocialValues.h"

namespace portico::plugins {

namespace hl = sdk::hallo;
using container::CommandStatus;
using container::PluginResult;
using social::callbackIdOf;
using social::nonEmpty;
using social::optionalText;
using social::stringOption;

namespace {

constexpr std::string_view kNotInstalled = "哈喽客户端尚未安装";

// MediaShareParts looks these types up by exactly these alias names at compile time, so renaming
// one here breaks the template and not just this struct.
struct HalloTypes {
  using Req = hl::SendMessageToHLReq;
  using MediaMessage = hl::HLMediaMessage;
  using ImageObject = hl::HLImageObject;
  using MusicObject = hl::HLMusicObject;
  using WebpageObject = hl::HLWebpageObject;
  using VideoObject = hl::HLVideoObject;
};
using Parts = social::MediaShareParts<HalloTypes>;

}  // namespace

HalloSharing::HalloSharing(const container::PluginContext& context) : SocialPlugin(context) {
  registerAction("registerApp", &HalloSharing::registerApp);
  registerAction("sendTxt", &HalloSharing::sendTxt);
  registerAction("sendPic", &HalloSharing::sendPic);
  registerAction("sendMusic", &HalloSharing::sendMusic);
  registerAction("sendWebPage", &HalloSharing::sendWebPage);
  registerAction("sendVideo", &HalloSharing::sendVideo);
  registerAction("isInstalled", &HalloSharing::isInstalled);
}

// The null test must come first, as without the SDK there is no object to ask. A true result is
// also what allows sendTxt() to dereference services.hallo without a test of its own.
bool HalloSharing::installed() const {
  return context().services.hallo && context().services.hallo->isHLAppInstalled();
}

// Called through the member pointer that sendWithMedia() passes on, when the request's message
// already holds the loaded data. Only an exception leads to the error answer, since the return
// value of sendReq is not looked at.
void HalloSharing::sendAndAnswer(const hl::SendMessageToHLReq& request,
                                 const std::string& callbackId) {
  try {
    (void)context().services.hallo->sendReq(request);
    answerOK(callbackId);
  } catch (const std::exception&) {
    answerError("分享失败", callbackId);
  }
}

void HalloSharing::registerApp(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  try {
    std::optional<std::string_view> appId = stringOption(options, "appId");
    // Without the SDK object the registration is skipped, and the page still gets the OK answer
    // below. A missing appId reaches the SDK as an empty string.
    if (context().services.hallo) {
      (void)context().services.hallo->registerApp(appId.value_or(std::string_view()));
    }
    answerOK(callbackId);
  } catch (const std::exception&) {
    answerError("注册失败", callbackId);
  }
}

void HalloSharing::sendTxt(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  hl::SendMessageToHLReq request;
  request.scene = social::sceneOf(options);
  std::optional<std::string> text = optionalText(options, "text");
  // Tested before installed(), so a call without text gets the empty-content error even on a
  // device without Hallo.
  if (!text) return answerError(social::kEmptyShareContent, callbackId);
  request.bText = true;
  request.text = text;
  if (!installed()) return answerError(kNotInstalled, callbackId);
  if (callerEnded()) return;  // nobody is left to share for
  // The id is kept only after sendReq has returned. If it throws, keep() is not reached: the catch
  // answers this call, and an earlier text share that was waiting keeps its place.
  try {
    (void)context().services.hallo->sendReq(request);
    (void)waiting_.keep(*this, callbackId);  // false: its document has gone, nobody waits
    base::log("try");
  } catch (const std::exception&) {
    answerError("分享失败", callbackId);
    base::log("excep");
  }
}

void HalloSharing::sendPic(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  if (!nonEmpty(options, "filePath") && !nonEmpty(options, "url")) {
    return answerError(social::kEmptyShareContent, callbackId);
  }
  if (!installed()) return answerError(kNotInstalled, callbackId);
  hl::HLMediaMessage message;
  social::ShareMediaInputs inputs;
  Parts::image(options, message, inputs);
  // A picture known only by its address needs a thumbnail option. For example, {url} alone passes
  // the first check but is refused here, while {url, thum} and {filePath} both go on.
  if (!stringOption(options, "thum") && !stringOption(options, "filePath")) {
    return answerError("分享图片不存在时，thum图片不存在", callbackId);
  }
  // Set directly because Parts::thumbnail() would leave out an empty "thum", which is passed on
  // here.
  inputs.thumbPath = optionalText(options, "thum");
  sendWithMedia(Parts::request(options, std::move(message)), std::move(inputs), callbackId);
}

void HalloSharing::sendWithMedia(hl::SendMessageToHLReq request, social::ShareMediaInputs inputs,
                                 const std::string& callbackId) {
  Parts::sendWithMedia(*this, media_, alive_, std::move(request), std::move(inputs), callbackId,
                       &HalloSharing::sendAndAnswer);
}

void HalloSharing::sendMusic(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  hl::HLMediaMessage message;
  // The result is held until the checks below. It is true for a title or description alone, so
  // {title} can be shared without any music URL, while {thum} alone is refused as empty.
  bool content = Parts::music(options, message);
  social::ShareMediaInputs inputs;
  Parts::thumbnail(options, inputs);
  if (!content) return answerError(social::kEmptyShareContent, callbackId);
  if (!installed()) return answerError(kNotInstalled, callbackId);
  sendWithMedia(Parts::request(options, std::move(message)), std::move(inputs), callbackId);
}

void HalloSharing::sendWebPage(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  if (!nonEmpty(options, "webpageUrl")) return answerError("分享地址不能为空", callbackId);
  if (!installed()) return answerError(kNotInstalled, callbackId);
  hl::HLMediaMessage message;
  Parts::webpage(options, message);
  social::ShareMediaInputs inputs;
  Parts::thumbnail(options, inputs);
  sendWithMedia(Parts::request(options, std::move(message)), std::move(inputs), callbackId);
}

void HalloSharing::sendVideo(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  // One non-empty address is enough; the share is refused only when both are missing or empty.
  if (!nonEmpty(options, "videoLowBandUrl") && !nonEmpty(options, "videoUrl")) {
    return answerError("分享地址不能为空", callbackId);
  }
  if (!installed()) return answerError(kNotInstalled, callbackId);
  hl::HLMediaMessage message;
  Parts::video(options, message);
  social::ShareMediaInputs inputs;
  Parts::thumbnail(options, inputs);
  sendWithMedia(Parts::request(options, std::move(message)), std::move(inputs), callbackId);
}

void HalloSharing::isInstalled(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = callbackIdOf(arguments);
  answerInstalled(installed(), "({state:0,msg:'哈喽已安装安装'})",
                  "({state:-1,msg:'哈喽客户端尚未安装'})", callbackId);
}

}  // namespace portico::plugins
