/*
 * Builds a news message from the page's link options, sends it to a Koko chat or to Plaza, and
 * turns the SDK's result code into either an error answer or a callback id kept in waiting_. Both
 * send actions run through sendURL(), which differs between them only in the toPlaza flag. A
 * deferred send reports a second time through deferredSendEnded(), which reads its code with the
 * same errorTextForResult().
 */
#include "plugins/social/KokoSharing.h"

#include "container/PluginResult.h"
#include "platform/net/URL.h"
#include "plugins/social/SocialValues.h"
#include "sdk/koko_message/api/KokoApiInterfaceFacade.h"

namespace portico::plugins {

namespace koko = sdk::koko_message;
using container::CommandStatus;
using container::PluginResult;
using social::callbackIdOf;
using social::optionalText;

KokoSharing::KokoSharing(const container::PluginContext& context) : SocialPlugin(context) {
  registerAction("sendURLToKoko", &KokoSharing::sendURLToKoko);
  registerAction("sendURLToPlaza", &KokoSharing::sendURLToPlaza);
  registerAction("isInstalled", &KokoSharing::isInstalled);
}

bool KokoSharing::installed() const {
  return context().services.kokoMessage && context().services.kokoMessage->isKokoInstalled();
}

// Null means "do not answer yet", so sendURL() keeps the id for such a code. Giving a text to a
// code that Koko still answers later would end the share too early.
const char* KokoSharing::errorTextForResult(int32_t code) {
  switch (code) {
    case koko::kKokoSendOK:
    case koko::kKokoSendAsync:
      return nullptr;
    case koko::kKokoNotInstalled:
      return "未安装Koko";
    case koko::kKokoMessageTypeInvalid:
    case koko::kKokoMessageInvalid:
    case koko::kKokoPlazaNoText:
    case koko::kKokoPlazaNoImage:
      return "发送内容不合法";
    case koko::kKokoMessageEmpty:
      return "发送内容为空";
    case koko::kKokoAppNotRegistered:
      return "应用未注册";
    default:
      // Nothing reached Koko (-1, 2, 8 and any code the SDK may add): no answer would ever come.
      return "发送失败";
  }
}

void KokoSharing::sendURLToKoko(base::Array& arguments, base::Dictionary& options) {
  sendURL(arguments, options, false);
}

void KokoSharing::sendURLToPlaza(base::Array& arguments, base::Dictionary& options) {
  sendURL(arguments, options, true);
}

void KokoSharing::sendURL(base::Array& arguments, base::Dictionary& options, bool toPlaza) {
  std::string callbackId = callbackIdOf(arguments);
  // A missing option and a text that does not parse as a URL both give an empty value, so neither
  // stops the share here; the SDK's result code decides.
  auto urlOf = [&](std::string_view key) -> koko::URLValue {
    std::optional<std::string> text = optionalText(options, key);
    return text ? platform::net::URL::parse(*text) : std::nullopt;
  };
  std::shared_ptr<koko::KokoApiNewsObject> news =
      koko::KokoApiNewsObject::objectWithURL(urlOf("url"), optionalText(options, "title"),
                                             optionalText(options, "content"), urlOf("imageUrl"));
  std::shared_ptr<koko::SendMessageToKokoReq> request =
      koko::SendMessageToKokoReq::reqWithContent(news);
  // Must stay ahead of the dereference of kokoMessage below, which relies on installed() having
  // found it non-null.
  if (!installed()) {
    answerError("Koko未安装!", callbackId);
    return;
  }
  if (callerEnded()) return;  // nobody is left to share for
  koko::KokoApiInterfaceFacade& sdk = *context().services.kokoMessage;
  int32_t code = sdk.sendReqReportingDeferred(
      request, toPlaza, alive_.bind([callbackId](KokoSharing& self, int32_t sent) {
        self.deferredSendEnded(callbackId, sent);
      }));
  // An error answers this call alone and leaves waiting_ untouched, so an earlier share still
  // waiting for Koko is not lost.
  if (const char* text = errorTextForResult(code)) {
    answerError(text, callbackId);
  } else {
    (void)waiting_.keep(*this, callbackId);  // false: its document has gone, nobody waits
  }
}

// The id tells whose send ended. If share "a" was deferred and share "b" has since taken its
// place, a failure of "a" finds "b" waiting and answers nobody.
void KokoSharing::deferredSendEnded(const std::string& callbackId, int32_t code) {
  const char* text = errorTextForResult(code);
  // A message that went waits for Koko's answer; a share a later one replaced is not ours to
  // answer any more.
  if (code == koko::kKokoSendOK || !text || waiting_.id() != callbackId) return;
  // Taking the id out of waiting_ leaves nothing for a later takeCallbackId(), so the share cannot
  // be answered twice.
  answerError(text, waiting_.take());
}

void KokoSharing::isInstalled(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = callbackIdOf(arguments);
  answerInstalled(installed(), "({state:0,msg:'Koko已安装'})", "({state:-1,msg:'Koko未安装!'})",
                  callbackId);
}

}  // namespace portico::plugins
