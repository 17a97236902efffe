/*
 * Turns page actions into Parley SDK requests: each share checks its options and that Parley is
 * installed, builds a request and hands it over. Text goes straight to send(); picture, music, web
 * page and video go through sendWithMedia(), which ends in send() once their files are read. Only
 * send() puts a callback id into waiting_, so a share refused earlier leaves the one already
 * waiting untouched.
 */
#include "plugins/social/ParleySharing.h"

#include <exception>

#include "container/PluginResult.h"
#include "plugins/social/MediaShareParts.h"
#include "plugins/social/SocialValues.h"

namespace portico::plugins {

namespace py = sdk::parley::api;
using container::CommandStatus;
using container::PluginResult;
using social::callbackIdOf;
using social::nonEmpty;
using social::optionalText;
using social::stringOption;

namespace {

constexpr std::string_view kParleyNotInstalled = "畅聊客户端尚未安装";

// Gives the MediaShareParts template Parley's own request and media classes, so the shared
// building code fills Parley messages.
struct ParleyTypes {
  using Req = py::SendMessageToPYReq;
  using MediaMessage = py::PYMediaMessage;
  using ImageObject = py::PYImageObject;
  using MusicObject = py::PYMusicObject;
  using WebpageObject = py::PYWebpageObject;
  using VideoObject = py::PYVideoObject;
};
using ParleyParts = social::MediaShareParts<ParleyTypes>;

}  // namespace

ParleySharing::ParleySharing(const container::PluginContext& context) : SocialPlugin(context) {
  registerAction("registerApp", &ParleySharing::registerApp);
  registerAction("sendTxt", &ParleySharing::sendTxt);
  registerAction("sendPic", &ParleySharing::sendPic);
  registerAction("sendMusic", &ParleySharing::sendMusic);
  registerAction("sendWebPage", &ParleySharing::sendWebPage);
  registerAction("sendVideo", &ParleySharing::sendVideo);
  registerAction("isInstalled", &ParleySharing::isInstalled);
}

// send() dereferences the service pointer without asking, so each share action must have passed
// this test first.
bool ParleySharing::installed() const {
  return context().services.parley && context().services.parley->isPYAppInstalled();
}

// A media share arrives here some time after its action ran, so whether its document still lives
// is asked at this point. The id is kept only after sendReq returns: if the SDK throws, this call
// gets the error directly and an earlier share stays in waiting_.
void ParleySharing::send(const py::SendMessageToPYReq& request, const std::string& callbackId) {
  if (callerEnded()) return;  // nobody is left to share for
  try {
    (void)context().services.parley->sendReq(request);  // Parley's verdict comes as a reply
    (void)waiting_.keep(*this, callbackId);  // false: its document has gone, nobody waits
  } catch (const std::exception&) {
    answerError("分享失败", callbackId);
  }
}

void ParleySharing::registerApp(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  if (!installed()) return answerError(kParleyNotInstalled, callbackId);
  try {
    // A missing appId reaches the SDK as an empty string.
    std::optional<std::string_view> appId = stringOption(options, "appId");
    (void)context().services.parley->registerApp(appId.value_or(std::string_view()));
    answerOK(callbackId);
  } catch (const std::exception&) {
    answerError("注册失败", callbackId);
  }
}

void ParleySharing::sendTxt(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  py::SendMessageToPYReq request;
  request.scene = social::sceneOf(options);
  std::optional<std::string> text = optionalText(options, "text");
  // Content is checked before installation, so a share without text gets the empty-content error
  // even where Parley is absent. Music, web page and video ask for Parley first.
  if (!text) return answerError(social::kEmptyShareContent, callbackId);
  request.bText = true;
  request.text = text;
  if (!installed()) return answerError(kParleyNotInstalled, callbackId);
  send(request, callbackId);
}

void ParleySharing::sendPic(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  if (!nonEmpty(options, "filePath") && !nonEmpty(options, "url")) {
    return answerError(social::kEmptyShareContent, callbackId);
  }
  if (!installed()) return answerError(kParleyNotInstalled, callbackId);
  py::PYMediaMessage message;
  social::ShareMediaInputs inputs;
  ParleyParts::image(options, message, inputs);
  // A url alone passed the first check but is not enough here: {url} is refused, while {url, thum}
  // and {filePath} go on.
  if (!stringOption(options, "thum") && !stringOption(options, "filePath")) {
    return answerError("分享图片不存在时，thum图片不存在", callbackId);
  }
  if (!installed()) return answerError(kParleyNotInstalled, callbackId);
  inputs.thumbPath = optionalText(options, "thum");
  sendWithMedia(ParleyParts::request(options, std::move(message)), std::move(inputs), callbackId);
}

void ParleySharing::sendWithMedia(py::SendMessageToPYReq request, social::ShareMediaInputs inputs,
                                  const std::string& callbackId) {
  // send is passed as the final step, to run with the completed request. alive_ goes along because
  // the plug-in may be destroyed while the reading is under way.
  ParleyParts::sendWithMedia(*this, media_, alive_, std::move(request), std::move(inputs),
                             callbackId, &ParleySharing::send);
}

void ParleySharing::sendMusic(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  if (!installed()) return answerError(kParleyNotInstalled, callbackId);
  py::PYMediaMessage message;
  bool content = ParleyParts::music(options, message);
  social::ShareMediaInputs inputs;
  ParleyParts::thumbnail(options, inputs);
  if (!content) return answerError(social::kEmptyShareContent, callbackId);
  py::SendMessageToPYReq request = ParleyParts::request(options, std::move(message));
  // Music goes without text: whatever ParleyParts::request put into the field is cleared.
  request.text.reset();
  sendWithMedia(std::move(request), std::move(inputs), callbackId);
}

void ParleySharing::sendWebPage(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  if (!installed()) return answerError(kParleyNotInstalled, callbackId);
  if (!nonEmpty(options, "webpageUrl")) return answerError("分享地址不能为空", callbackId);
  py::PYMediaMessage message;
  ParleyParts::webpage(options, message);
  social::ShareMediaInputs inputs;
  if (nonEmpty(options, "thum")) {
    std::string thum = *optionalText(options, "thum");
    // A web thumbnail is fetched before the request goes (without holding the main loop).
    if (thum.rfind("http://", 0) == 0) {
      inputs.thumbURL = std::move(thum);
    } else {
      inputs.thumbPath = std::move(thum);
    }
  }
  sendWithMedia(ParleyParts::request(options, std::move(message)), std::move(inputs), callbackId);
}

void ParleySharing::sendVideo(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  if (!installed()) return answerError(kParleyNotInstalled, callbackId);
  // Either address is enough; the share is refused only when both are missing or empty.
  if (!nonEmpty(options, "videoLowBandUrl") && !nonEmpty(options, "videoUrl")) {
    return answerError("分享地址不能为空", callbackId);
  }
  py::PYMediaMessage message;
  ParleyParts::video(options, message);
  social::ShareMediaInputs inputs;
  ParleyParts::thumbnail(options, inputs);
  sendWithMedia(ParleyParts::request(options, std::move(message)), std::move(inputs), callbackId);
}

void ParleySharing::isInstalled(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = callbackIdOf(arguments);
  // Both outcomes are ordinary answers to this query, told apart by state: 0 when Parley is
  // installed, -1 when it is not.
  answerInstalled(installed(), "({state:0,msg:'畅聊已安装'})",
                  "({state:-1,msg:'畅聊客户端尚未安装!'})", callbackId);
}

}  // namespace portico::plugins
