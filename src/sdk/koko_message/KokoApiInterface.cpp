/*
 * Translates between the typed requests and responses of the application and the KokoApiMessage
 * objects that KokoApi sends and receives. The request senders differ only in message type and
 * plaza flag and all pass through share, which also reports the outcome. Responses take their own
 * path through sendResp. Incoming URLs are decoded by KokoApi and handed to the delegate according
 * to the message type. A KokoApi is made for each call, so lasting state lives in the shared
 * context.
 */
#include "sdk/koko_message/KokoApiInterface.h"

#include <typeinfo>

#include "sdk/koko_message/KokoApi.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::sdk::koko_message {

std::shared_ptr<KokoApiInterface> KokoApiInterface::create(KokoMessageServices services,
                                                           KokoMessageSettings settings) {
  // The context derives from enable_shared_from_this, so it has to be owned by a shared_ptr before
  // anything asks it for one.
  return std::make_shared<KokoApiInterface>(
      std::make_shared<KokoApiContext>(std::move(services), std::move(settings)));
}

KokoApiInterface::KokoApiInterface(std::shared_ptr<KokoApiContext> context)
    : context_(std::move(context)) {}

KokoApiInterface::~KokoApiInterface() = default;

// The result is the immediate code; whenSent is passed on only when a message is actually handed
// to KokoApi. A request refused here returns kKokoSendFailed and drops whenSent without calling
// it.
int32_t KokoApiInterface::share(const std::shared_ptr<KokoBaseReq>& request, uint64_t messageType,
                                bool plaza, DeferredSendResult whenSent) {
  if (!request) return kKokoSendFailed;
  int32_t code = kKokoSendFailed;
  // Both the type number and the exact class must match, which makes the cast below valid. A class
  // derived from SendMessageToKokoReq is refused too.
  if (request->type == 1 && typeid(*request) == typeid(SendMessageToKokoReq)) {
    const auto& send = static_cast<const SendMessageToKokoReq&>(*request);
    code = KokoApi(*context_).sendMessage(
        KokoApiMessage::messageWithObject(send.message, messageType), std::move(whenSent));
  }
  // A type 1 request of the wrong class is also passed to the report, with the failure code.
  // Requests of other types are not.
  if (request->type == 1) reportSDKCheck(code, "SHARE_CHECK_SDK", plaza);
  return code;
}

int32_t KokoApiInterface::sendReq(const std::shared_ptr<KokoBaseReq>& request) {
  return share(request, kKokoMessageToKoko, false);
}

int32_t KokoApiInterface::SendReqToPlaza(const std::shared_ptr<KokoBaseReq>& request) {
  return share(request, kKokoMessageToPlaza, true);
}

int32_t KokoApiInterface::sendReqReportingDeferred(const std::shared_ptr<KokoBaseReq>& request,
                                                   bool toPlaza, DeferredSendResult whenSent) {
  return share(request, toPlaza ? kKokoMessageToPlaza : kKokoMessageToKoko, toPlaza,
               std::move(whenSent));
}

int32_t KokoApiInterface::SendReqToKokoGroupTribe(const std::shared_ptr<KokoBaseReq>& request) {
  // The plaza flag is false here, so a group tribe share is reported with the same detail text as
  // an ordinary one.
  return share(request, kKokoMessageToGroupTribe, false);
}

// The response's type selects the message type, and its exact class must agree: 0 goes out as a
// show response, 1 as a pick response. Anything else fails before KokoApi is involved, and no
// share check is reported.
int32_t KokoApiInterface::sendResp(const std::shared_ptr<KokoBaseResp>& response) {
  if (!response) return kKokoSendFailed;
  if (response->type == 0) {
    if (typeid(*response) != typeid(ShowMessageFromKokoResp)) return kKokoSendFailed;
    // A show response has no content object of its own, so its result code and description are
    // copied into a new one that a message can carry.
    auto result = std::make_shared<KokoApiResultObject>();
    result->error = response->result;
    result->errorDescription = response->errorDescription;
    return KokoApi(*context_).sendMessage(
        KokoApiMessage::messageWithObject(result, kKokoMessageShowResponse));
  }
  if (response->type == 1) {
    if (typeid(*response) != typeid(GetMessageFromKokoResp)) return kKokoSendFailed;
    const auto& get = static_cast<const GetMessageFromKokoResp&>(*response);
    return KokoApi(*context_).sendMessage(
        KokoApiMessage::messageWithObject(get.message, kKokoMessagePickResponse));
  }
  return kKokoSendFailed;
}

// The return value tells whether the URL held a message handled here, not whether the delegate
// acted on it: an unset callback still gives true.
bool KokoApiInterface::handleOpenURL(std::string_view url,
                                     const KokoApiInterfaceDelegate& delegate) {
  std::shared_ptr<KokoApiMessage> message = KokoApi(*context_).handleOpenURL(url);
  if (!message) return false;
  switch (message->type) {
    case kKokoMessageShowRequest: {
      auto request = ShowMessageFromKokoReq::reqWithContent(message->object);
      if (delegate.onReq) delegate.onReq(*request);
      return true;
    }
    case kKokoMessagePickRequest: {
      auto request = GetMessageFromKokoReq::req();
      if (delegate.onReq) delegate.onReq(*request);
      return true;
    }
    case kKokoMessageKokoResponse: {
      // The content's class is checked before the cast, so a response carrying some other object
      // counts as unhandled and the delegate is not called.
      if (!isMemberOf<KokoApiResultObject>(message->object.get())) return false;
      const auto& result = static_cast<const KokoApiResultObject&>(*message->object);
      auto response = SendMessageToKokoResp::respWithResult(result.error, result.errorDescription,
                                                            result.extendInfo);
      if (delegate.onResp) delegate.onResp(*response);
      return true;
    }
    default:
      return false;
  }
}

bool KokoApiInterface::isKokoInstalled() { return KokoApi(*context_).isKokoInstalled(); }

bool KokoApiInterface::isKokoSupportApi() { return KokoApi(*context_).isKokoSupportApi(); }

bool KokoApiInterface::openKoko() { return KokoApi(*context_).openKokoApp(); }

std::string KokoApiInterface::getKokoInstallUrl() { return KokoApi(*context_).getKokoInstallURL(); }

void KokoApiInterface::getKokoUinOnlineStatues(std::vector<std::string> uins,
                                               std::weak_ptr<KokoApiInterfaceDelegate> delegate) {
  // The delegate is passed on as a weak pointer, so this call does not keep it alive. The
  // statistic that follows does not depend on the lookup's outcome.
  KokoApi(*context_).getKokoUinOnlineStatues(std::move(uins), std::move(delegate));
  context_->openApi().cgiStatisticReport(0, 15);
}

void KokoApiInterface::reportSDKCheck(int32_t code, const std::string& cmd, bool isPlaza) {
  const std::string detail = isPlaza ? "share_type=4" : "share_type=0";
  koko_openapi::KokoOpenApiKit& report = context_->openApi();
  // Only the listed codes are reported. Code 10000 with the plaza flag gives the arguments 1,
  // 10000 and "share_type=4"; code 0 gives 0, 0 and the same text; a code such as 7 reports
  // nothing.
  switch (code) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 10000:
    case 10001:
      report.reportCheck(cmd, 1, code, detail);
      break;
    case 0:
      report.reportCheck(cmd, 0, 0, detail);
      break;
    default:
      break;
  }
}

}  // namespace portico::sdk::koko_message
