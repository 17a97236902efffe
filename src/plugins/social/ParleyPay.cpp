#include "plugins/social/ParleyPay.h"

#include <utility>

#include "container/PluginResult.h"
#include "plugins/social/SocialValues.h"
#include "sdk/parley/api/PYApiFacade.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;

namespace {

// An order field: a text as given, a number as its decimal text; absent otherwise.
std::optional<std::string> orderText(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  if (value == nullptr) return std::nullopt;
  if (std::optional<std::string_view> text = value->asString()) return std::string(*text);
  if (value->isNumber()) return std::to_string(value->intValue());
  return std::nullopt;
}

}  // namespace

ParleyPay::ParleyPay(const container::PluginContext& context) : SocialPlugin(context) {
  registerAction("doParleyPay", &ParleyPay::doParleyPay);
}

void ParleyPay::doParleyPay(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = social::callbackIdOf(arguments);
  const std::shared_ptr<sdk::parley::PYApiFacade>& parley = context().services.parley;
  if (!parley || !parley->isPYAppInstalled()) {
    // The refusal answers this call; a payment already waiting in Parley keeps waiting.
    answerError("({responseMsg:'使用畅聊支付需要安装畅聊，请安装'})", callbackId);
    return;
  }
  if (!waiting_.keep(*this, std::move(callbackId))) return;
  if (std::shared_ptr<container::ReplySlots> slots = context().replySlots.lock()) {
    if (std::shared_ptr<ParleyPay> self = weak_from_this().lock()) slots->setParleyPay(self);
  }
  sdk::parley::api::PayReq request;
  request.openID = orderText(options, "appid");
  request.partnerId = orderText(options, "partnerId");
  request.prepayId = orderText(options, "prepayId");
  request.package = orderText(options, "package");
  request.nonceStr = orderText(options, "nonceStr");
  if (const base::Value* timeStamp = options.find("timeStamp")) {
    // Read as a signed 32-bit number from a text or a number, then carried unsigned.
    request.timeStamp = static_cast<uint32_t>(static_cast<int32_t>(timeStamp->intValue()));
  }
  request.sign = orderText(options, "sign");
  (void)parley->sendReq(request);  // Parley's verdict comes as the pay reply
}

// A pay reply is the payment's final answer: afterwards nothing waits, and a further reply
// answers nobody.
void ParleyPay::successCallBack(std::string_view message) {
  if (!waiting_.empty()) answerSuccess(message, waiting_.take());
}

void ParleyPay::errorCallBack(std::string_view message) {
  if (!waiting_.empty()) answerError(message, waiting_.take());
}

}  // namespace portico::plugins
